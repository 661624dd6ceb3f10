#include "core/site_identity.h"

#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"

namespace qm {
namespace {

std::string joinPath(std::string_view a, std::string_view b) {
  return cleanPath(std::string(a) + "/" + std::string(b));
}

}  // namespace

Result<std::string> normalizeDomain(std::string_view text) {
  std::string s = toLower(trimSpace(text));
  if (s.starts_with("http://")) s.erase(0, 7);
  if (s.starts_with("https://")) s.erase(0, 8);
  if (std::size_t slash = s.find('/'); slash != std::string::npos) s.resize(slash);
  if (s.empty()) return fail("domain is required");
  static const RE2 pattern("^[a-z0-9][a-z0-9.-]*\\.[a-z]{2,}$");
  if (!fullMatch(s, pattern)) return fail("invalid domain: " + std::string(text));
  return s;
}

std::string safeFilePart(std::string_view text) {
  std::string s = toLower(trimSpace(text));
  // Latin-1: every byte is a character, so bytes that are not UTF-8 are replaced too.
  static const RE2 outside("[^a-z0-9._-]+", RE2::Latin1);
  replaceMatches(s, outside, "-");
  std::size_t begin = s.find_first_not_of(".-");
  if (begin == std::string::npos) return "resource";
  std::size_t end = s.find_last_not_of(".-");
  return s.substr(begin, end - begin + 1);
}

std::string siteRoot(std::string_view name) {
  Result<std::string> domain = normalizeDomain(name);
  return joinPath(kSitesBaseDir, domain ? *domain : safeFilePart(name));
}

std::string sitePublicDir(std::string_view name) { return siteRoot(name) + "/public"; }

Result<std::string> scopedSitePath(std::string_view domain, std::string_view relativePath) {
  return scopedPathIn(sitePublicDir(domain), relativePath);
}

Result<std::string> scopedPathIn(const std::string& publicDir, std::string_view relativePath) {
  std::string cleaned = cleanPath("/" + std::string(trimSpace(relativePath)));
  if (cleaned == "/") return fail("file path is required");
  std::string joined = joinPath(publicDir, cleaned.substr(1));
  if (!joined.starts_with(publicDir + "/")) return fail("path traversal blocked");

  Result<std::string> resolvedParent = resolveExistingPrefix(parentDir(joined));
  Result<std::string> resolvedPublic = resolveExistingPrefix(publicDir);
  if (!resolvedParent || !resolvedPublic) return fail("path traversal blocked");
  if (*resolvedParent != *resolvedPublic && !resolvedParent->starts_with(*resolvedPublic + "/")) {
    return fail("path traversal blocked");
  }
  return joined;
}

std::string payloadSiteDomain(const CapabilityPayload& payload) {
  for (const std::string* field : {&payload.domain, &payload.hostname, &payload.name}) {
    if (!trimSpace(*field).empty()) return *field;
  }
  return "";
}

}  // namespace qm
