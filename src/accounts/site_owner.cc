#include "accounts/site_owner.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "accounts/site_account.h"
#include "accounts/site_account_record.h"
#include "base/confined_dir.h"
#include "core/site_identity.h"
#include "host/random.h"

namespace qm {
namespace {

// The name of the account with this uid, nothing when there is none.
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

Result<std::string> siteOwnAccount(const Site& site, const AccountHomeLookup& lookup, std::string_view registry) {
  const std::string& domain = site.domain;
  const std::string& siteRoot = site.root;
  if (std::optional<std::string> recorded = recordedSiteAccount(domain, registry)) {
    std::optional<std::string> home = QM_TRY(lookup(*recorded));
    // A recorded name not made yet is still the site's to make.
    if (!home || cleanPath(*home) == cleanPath(siteRoot)) return *recorded;
  }
  std::string derived = normalizeSiteSSHUser(domain);
  std::optional<std::string> home = QM_TRY(lookup(derived));
  if (!home || cleanPath(*home) == cleanPath(siteRoot)) return derived;
  // Another site, or the server, holds the name this domain gives (a request
  // named it first, or two domains give one name). The site gets a name of
  // its own that nobody can guess ahead, kept in its record from now on.
  std::string stem = derived.substr(0, 24);
  while (stem.ends_with('_')) stem.pop_back();
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string candidate = stem + "_" + randomToken(3);
    if (QM_TRY(lookup(candidate))) continue;
    QM_TRY(recordSiteAccount(domain, candidate, registry));
    return candidate;
  }
  return fail("site user " + derived + " is taken and no other name was free");
}

Result<std::string> siteAccountForRequest(const Site& site, const AccountRequest& request,
                                          const AccountHomeLookup& lookup, std::string_view registry) {
  const std::string& domain = site.domain;
  const std::string& siteRoot = site.root;
  std::string own = QM_TRY(siteOwnAccount(site, lookup, registry));
  std::string source = requestedAccountName(request);
  if (source.empty()) return own;
  std::string requested = normalizeSiteSSHUser(source);
  // The domain's own name means the site's own account, whatever it is called.
  if (requested == own || requested == normalizeSiteSSHUser(domain)) return own;

  std::optional<std::string> home = QM_TRY(lookup(requested));
  if (!home) return requested;  // made for this site by the account step
  if (cleanPath(*home) == cleanPath(siteRoot)) return requested;
  if (std::optional<std::string> holder = siteOfPath(*home)) {
    return fail("site user " + requested + " already belongs to site " + *holder);
  }
  return fail("site user " + requested + " exists and is not an account of site " + domain);
}

Result<std::string> ensureSiteAccount(const Site& site, const std::string& user) {
  if (QM_TRY(accountBelongsToSite(user, site.root))) {
    QM_TRY(ensureSiteUserGroups(user));
    return user;
  }
  AccountRequest request;
  request.sshUser = user;
  return ensureSiteRuntimeUser(site, request);
}

Result<std::string> siteFilesAccount(const Site& site) {
  if (std::optional<std::string> owner = publicOwner(site.root)) {
    if (QM_TRY(accountBelongsToSite(*owner, site.root))) return ensureSiteAccount(site, *owner);
  }
  return ensureSiteAccount(site, QM_TRY(siteOwnAccount(site)));
}

Result<std::string> siteAccountOfDir(std::string_view dir) {
  std::optional<std::string> name = siteOfPath(std::string(dir));
  if (!name || name->empty()) return fail("directory " + std::string(dir) + " lies in no site");
  Result<Site> site = siteNamed(*name);
  if (!site || site->root != std::string(kSitesBaseDir) + "/" + *name) {
    return fail("directory " + std::string(dir) + " lies in no site");
  }
  // The account that holds the files serves them: after a grant to a named
  // account the tree is that account's, and another would read nothing.
  std::string rel = cleanPath(std::string(dir)).substr(site->root.size());
  while (rel.starts_with('/')) rel.erase(0, 1);
  if (Result<ConfinedDir> opened = site->openDir(rel)) {
    struct stat st {};
    if (::fstat(opened->fd(), &st) == 0 && st.st_uid != 0) {
      if (std::optional<std::string> holder = accountNameOf(st.st_uid)) {
        if (QM_TRY(accountBelongsToSite(*holder, site->root))) return ensureSiteAccount(*site, *holder);
      }
    }
  }
  return ensureSiteAccount(*site, QM_TRY(siteOwnAccount(*site)));
}

}  // namespace qm
