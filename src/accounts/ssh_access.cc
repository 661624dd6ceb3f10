#include "accounts/ssh_access.h"

#include <chrono>
#include <vector>

#include "accounts/account_step.h"
#include "accounts/site_account.h"
#include "accounts/site_owner.h"
#include "accounts/ssh_password.h"
#include "accounts/sshd_dropin.h"
#include "base/text.h"
#include "host/runner.h"

namespace qm {

using namespace std::chrono_literals;

std::string normalizeSiteAccessMode(std::string_view text) {
  return equalFold(trimSpace(text), "shell") ? "shell" : "sftp";
}

std::string siteSSHAccessOutput(std::string_view mode, std::string_view domain, std::string_view user) {
  std::string what =
      mode == "shell" ? "enabled jailed shell and SFTP access for " : "enabled jailed SFTP-only access for ";
  return what + std::string(domain) + " as " + std::string(user);
}

std::string siteSSHDisabledOutput(std::string_view domain, const std::vector<std::string>& users) {
  return "disabled site SSH access for " + std::string(domain) + " as " + join(users, ", ") +
         ": password locked, login shell " + std::string(kNoLoginShell) + ", and sshd refuses " +
         (users.size() == 1 ? "its logins" : "their logins") + ", keys included";
}

std::string siteSSHAlreadyDisabledOutput(std::string_view domain, std::string_view siteRoot) {
  return "site SSH access for " + std::string(domain) + " is already disabled; no account has its home at " +
         std::string(siteRoot);
}

Result<std::string> ensureSiteSSHUser(const Site& site, const AccountRequest& request) {
  return ensureSiteSSHUser(defaultJailHost(), site, request);
}

namespace {

// A grant that fails after the account step leaves the account locked
// without a login shell: it may carry the shell just given, or still be
// unlocked from an earlier grant, and must never be open without its jail.
Error lockAgain(const std::string& user, Error failure, std::string_view password) {
  RunOutput lock = runAccountCommand(20s, "usermod", {"--lock", "--shell", std::string(kNoLoginShell), user});
  if (lock.ok()) return failure;
  return Error(hideSecrets(
      failure.message() + "\n" + Error::wrapWithOutput("lock site ssh user again", *lock.error, lock.output).message(),
      password));
}

}  // namespace

Result<std::string> ensureSiteSSHUser(const JailHost& host, const Site& site, const AccountRequest& request) {
  return ensureSiteSSHUser(
      [&host](const std::string& root, const std::string& user) { return prepareSiteJail(host, root, user); }, site,
      request);
}

Result<std::string> ensureSiteSSHUser(const PrepareJail& prepareJail, const Site& site,
                                      const AccountRequest& request) {
  const std::string& siteRoot = site.root;
  QM_TRY(checkSiteRootPath(siteRoot));
  // Another site's account named in the request is not this site's door.
  std::string user = QM_TRY(siteAccountForRequest(site, request));
  std::string password = siteSSHPassword(site.domain, user, request);
  QM_TRY(checkSiteSSHPassword(password));
  bool shellMode = normalizeSiteAccessMode(request.accessMode) == "shell";

  // The jail's identity files need the account; the password and the unlock
  // wait for the jail, so that no failure leaves an open account unjailed.
  QM_TRY(runSiteAccountStep(user, siteRoot, sshAccountProfile(shellMode)));
  if (Status jail = prepareJail(siteRoot, user); !jail) {
    return fail(lockAgain(user, jail.error(), password));
  }
  if (Status set = setSiteSSHPassword(user, password); !set) return fail(lockAgain(user, set.error(), password));

  RunOutput unlock = runAccountCommand(20s, "usermod", {"--unlock", user});
  if (!unlock.ok() && !contains(unlock.output, "already unlocked")) {
    Error failure(
        hideSecrets(Error::wrapWithOutput("unlock site ssh user", *unlock.error, unlock.output).message(), password));
    return fail(lockAgain(user, std::move(failure), password));
  }
  // A disabled account is let in again only now, with its jail and password.
  if (memberOfGroup(user, kSshClosedGroup)) {
    RunOutput reopen = runAccountCommand(20s, "gpasswd", {"-d", user, std::string(kSshClosedGroup)});
    if (!reopen.ok()) {
      Error failure(Error::wrapWithOutput("reopen site ssh user", *reopen.error, reopen.output));
      return fail(lockAgain(user, std::move(failure), password));
    }
  }
  return user;
}

Result<std::string> grantSiteSSHAccess(const Site& site, const AccountRequest& request) {
  std::string user = QM_TRY(ensureSiteSSHUser(site, request));
  return siteSSHAccessOutput(normalizeSiteAccessMode(request.accessMode), site.domain, user);
}

Result<std::string> disableSiteSSHAccounts(const SshdSetup& sshd, std::string_view domain,
                                           const std::vector<std::string>& users) {
  // A locked password still lets a key in, and internal-sftp never asks for
  // the shell: the accounts join the group that sshd refuses outright.
  RunOutput group = runAccountCommand(15s, "groupadd", {"-f", std::string(kSshClosedGroup)});
  if (!group.ok()) return failWrap("create closed ssh group", *group.error);
  for (const std::string& user : users) {
    RunOutput lock = runAccountCommand(
        20s, "usermod", {"--lock", "--shell", std::string(kNoLoginShell), "-a", "-G", std::string(kSshClosedGroup), user});
    if (!lock.ok()) return fail(Error::wrapWithOutput("disable site ssh user", *lock.error, lock.output));
  }
  // The drop-in names the group; without sshd there is no door to close.
  if (sshdInstalled(sshd)) QM_TRY(ensureSiteSSHJailConfig(sshd));
  return siteSSHDisabledOutput(domain, users);
}

Result<std::string> disableSiteSSHAccess(const Site& site, const AccountRequest& request) {
  const std::string& domain = site.domain;
  const std::string& root = site.root;
  // Another site's account named here is refused, not quietly passed over.
  if (std::string named = requestedAccountName(request); !named.empty()) {
    QM_TRY(checkSiteUserHolder(normalizeSiteSSHUser(named), root));
  }
  // Every account whose home is the site root is a door into the site,
  // whichever name a request once gave it.
  std::vector<std::string> users = QM_TRY(accountsWithHome(root));
  if (users.empty()) return siteSSHAlreadyDisabledOutput(domain, root);
  return disableSiteSSHAccounts(defaultJailHost().sshd, domain, users);
}

}  // namespace qm
