#include "accounts/site_account.h"
#include "base/regex.h"
#include "base/text.h"

namespace qm {

std::string normalizeSiteSSHUser(std::string_view text) {
  std::string s = toLower(trimSpace(text));
  // Latin-1: every byte is a character, so bytes that are not UTF-8 are replaced too.
  static const RE2 outside("[^a-z0-9_]+", RE2::Latin1);
  replaceMatches(s, outside, "_");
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

bool isSiteUserName(std::string_view user) {
  static const RE2 shape("qm_[a-z0-9_]{1,28}");
  return fullMatch(user, shape);
}

std::string requestedAccountName(const AccountRequest& request) {
  for (const std::string* field : {&request.sshUser, &request.username}) {
    if (!trimSpace(*field).empty()) return *field;
  }
  return "";
}

std::string siteAccountNameSource(std::string_view domain, const AccountRequest& request) {
  std::string requested = requestedAccountName(request);
  return requested.empty() ? std::string(domain) : requested;
}

}  // namespace qm
