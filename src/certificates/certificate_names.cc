/*
 * Works out which names to request for a domain and, once certbot has run, which live directory to
 * use. The directory test is passed in as a function, so the choice itself does not touch the
 * disk.
 */
#include "certificates/certificate_names.h"

#include <sys/stat.h>

#include "sites/nginx_site.h"
#include "core/site_identity.h"

namespace qm {

bool isLikelyApexDomain(std::string_view domain) {
  std::size_t dot = domain.find('.');
  // Rejects "localhost", ".com" and "example.".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == domain.size()) return false;
  return domain.find('.', dot + 1) == std::string_view::npos;
}

std::vector<std::string> certificateDomainCandidates(std::string_view domain) {
  std::vector<std::string> names{std::string(domain)};
  if (!domain.starts_with("www.") && isLikelyApexDomain(domain)) names.push_back("www." + std::string(domain));
  return names;
}

std::string certificateNameFor(std::string_view domain, const std::vector<std::string>& readyNames,
                               const std::function<bool(std::string_view)>& hasLiveDir) {
  if (readyNames.empty() || readyNames.front() == domain) return std::string(domain);
  const std::string& first = readyNames.front();
  // The first ready name also wins when neither directory exists; the domain is chosen only if its
  // directory alone is there.
  if (hasLiveDir(first) || !hasLiveDir(domain)) return first;
  return std::string(domain);
}

bool hasCertificateLiveDir(std::string_view name) {
  // The resolver falls back to the bare name when nothing matches, so the
  // chosen directory has to be checked for the chain itself.
  std::string live = resolveCertificateLiveName(name);
  struct stat st{};
  // stat follows links, so a chain file whose target is gone counts as missing.
  return ::stat((std::string(kLetsEncryptLiveDir) + "/" + live + "/fullchain.pem").c_str(), &st) == 0;
}

}  // namespace qm
