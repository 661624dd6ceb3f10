#include <re2/re2.h>

#include "accounts/site_account.h"
#include "base/text.h"

namespace qm {

std::string normalizeSiteSSHUser(std::string_view text) {
  std::string s = toLower(trimSpace(text));
  // Latin-1: every byte is a character, so bytes that are not UTF-8 are replaced too.
  static const RE2 outside("[^a-z0-9_]+", RE2::Latin1);
  RE2::GlobalReplace(&s, outside, "_");
  std::size_t begin = s.find_first_not_of('_');
  if (begin == std::string::npos) {
    s.clear();
  } else {
    s = s.substr(begin, s.find_last_not_of('_') - begin + 1);
  }
  if (s.empty()) s = "site";
  if (s.front() >= '0' && s.front() <= '9') s = "u_" + s;
  if (!s.starts_with("qm_")) s = "qm_" + s;
  // Linux account names stay short; a trailing "_" after the cut is kept.
  if (s.size() > 31) s.resize(31);
  return s;
}

std::string requestedAccountName(const CapabilityPayload& payload) {
  for (const std::string* field : {&payload.sshUser, &payload.username}) {
    if (!trimSpace(*field).empty()) return *field;
  }
  return "";
}

std::string siteAccountNameSource(std::string_view domain, const CapabilityPayload& payload) {
  std::string requested = requestedAccountName(payload);
  return requested.empty() ? std::string(domain) : requested;
}

bool couldBeDomainUserName(std::string_view user) {
  constexpr std::size_t kLimit = 31;
  if (!user.starts_with("qm_")) return false;
  // A cut name can be the start of any domain's.
  if (user.size() >= kLimit) return true;
  // The dots and hyphens of a domain become single "_"; its last label is
  // letters only. "qm.devx" gives "qm_devx", so no "_" is needed at all.
  static const RE2 derived("(?:[a-z0-9]+_)*[a-z]{2,}");
  return RE2::FullMatch(user.substr(3), derived);
}

}  // namespace qm
