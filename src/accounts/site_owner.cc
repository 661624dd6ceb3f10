#include "accounts/site_owner.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "accounts/site_account.h"
#include "accounts/site_account_record.h"
#include "core/site_identity.h"

namespace qm {
namespace {

// The name of the account with this uid, nothing when there is none.
std::optional<std::string> accountNameOf(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(entry.pw_name);
}

}  // namespace

Result<std::string> siteOwnAccount(std::string_view domain, const std::string& siteRoot,
                                   const AccountHomeLookup& lookup) {
  if (std::optional<std::string> recorded = recordedSiteAccount(domain)) {
    if (QM_TRY(accountBelongsToSite(*recorded, siteRoot, lookup))) return *recorded;
  }
  return normalizeSiteSSHUser(domain);
}

Result<std::string> siteAccountForRequest(std::string_view domain, const std::string& siteRoot,
                                          const CapabilityPayload& payload, const AccountHomeLookup& lookup) {
  std::string own = QM_TRY(siteOwnAccount(domain, siteRoot, lookup));
  std::string source = requestedAccountName(payload);
  if (source.empty()) return own;
  std::string requested = normalizeSiteSSHUser(source);
  // The domain's own name is the account step's to check against its holder.
  if (requested == own || requested == normalizeSiteSSHUser(domain)) return requested;

  std::optional<std::string> home = QM_TRY(lookup(requested));
  if (home) {
    if (cleanPath(*home) == cleanPath(siteRoot)) return requested;
    if (std::optional<std::string> holder = siteOfPath(*home)) {
      return fail("site user " + requested + " already belongs to site " + *holder);
    }
    return fail("site user " + requested + " exists and is not an account of site " + std::string(domain));
  }
  if (couldBeDomainUserName(requested)) {
    return fail("site user " + requested + " is not an account of site " + std::string(domain) +
                ", and a new account may not take a name that a domain gives: end it with a digit");
  }
  return requested;
}

Result<std::string> ensureSiteAccount(std::string_view domain, const std::string& siteRoot, const std::string& user) {
  if (QM_TRY(accountBelongsToSite(user, siteRoot))) {
    QM_TRY(ensureSiteUserGroups(user));
    return user;
  }
  CapabilityPayload payload;
  payload.sshUser = user;
  return ensureSiteRuntimeUser(domain, siteRoot, payload);
}

Result<std::string> siteAccountOfDir(std::string_view dir) {
  std::optional<std::string> site = siteOfPath(std::string(dir));
  if (!site || site->empty()) return fail("directory " + std::string(dir) + " lies in no site");
  std::string root = siteRoot(*site);
  if (root != std::string(kSitesBaseDir) + "/" + *site) return fail("directory " + std::string(dir) + " lies in no site");
  // The account that holds the files serves them: after a grant to a named
  // account the tree is that account's, and another would read nothing.
  struct stat st {};
  if (::lstat(std::string(dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid != 0) {
    if (std::optional<std::string> holder = accountNameOf(st.st_uid)) {
      if (QM_TRY(accountBelongsToSite(*holder, root))) return ensureSiteAccount(*site, root, *holder);
    }
  }
  return ensureSiteAccount(*site, root, QM_TRY(siteOwnAccount(*site, root)));
}

}  // namespace qm
