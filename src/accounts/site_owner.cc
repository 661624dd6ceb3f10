#include "accounts/site_owner.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "accounts/site_account.h"
#include "base/confined_dir.h"
#include "core/site_identity.h"

namespace qm {
namespace {

// The name of an account id; nothing when no account has it.
std::optional<std::string> accountNameOf(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = 0;
  while ((rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr || entry.pw_name == nullptr) return std::nullopt;
  return std::string(entry.pw_name);
}

// The owner of the site's public directory, read beneath the site root.
std::optional<std::string> publicOwner(const std::string& siteRoot) {
  Result<ConfinedDir> root = ConfinedDir::open(siteRoot);
  if (!root) return std::nullopt;
  Result<std::optional<struct stat>> pub = root->lstat("public");
  if (!pub || !pub->has_value() || !S_ISDIR((*pub)->st_mode) || (*pub)->st_uid == 0) return std::nullopt;
  return accountNameOf((*pub)->st_uid);
}

}  // namespace

Result<std::string> siteAccountForRequest(std::string_view domain, const std::string& siteRoot,
                                          const CapabilityPayload& payload, const AccountHomeLookup& lookup) {
  std::string requested = normalizeSiteSSHUser(siteAccountNameSource(domain, payload));
  std::optional<std::string> home = QM_TRY(lookup(requested));
  if (!home || QM_TRY(accountBelongsToSite(requested, siteRoot, lookup))) return requested;
  return normalizeSiteSSHUser(domain);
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

Result<std::string> siteFilesAccount(std::string_view domain, const std::string& siteRoot) {
  if (std::optional<std::string> owner = publicOwner(siteRoot)) {
    if (QM_TRY(accountBelongsToSite(*owner, siteRoot))) return ensureSiteAccount(domain, siteRoot, *owner);
  }
  return ensureSiteAccount(domain, siteRoot, normalizeSiteSSHUser(domain));
}

Result<std::string> siteAccountOfDir(std::string_view dir) {
  std::optional<std::string> site = siteOfPath(std::string(dir));
  if (!site || site->empty()) return fail("directory " + std::string(dir) + " lies in no site");
  std::string root = siteRoot(*site);
  if (root != std::string(kSitesBaseDir) + "/" + *site) return fail("directory " + std::string(dir) + " lies in no site");
  return ensureSiteAccount(*site, root, normalizeSiteSSHUser(*site));
}

}  // namespace qm
