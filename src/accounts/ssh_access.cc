#include "accounts/ssh_access.h"

#include <pwd.h>

#include <chrono>
#include <vector>

#include "accounts/account_step.h"
#include "accounts/site_account.h"
#include "accounts/site_owner.h"
#include "accounts/ssh_password.h"
#include "base/text.h"
#include "host/runner.h"
#include "core/site_identity.h"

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

std::string siteSSHDisabledOutput(std::string_view domain, std::string_view user) {
  return "disabled site SSH access for " + std::string(domain) + " as " + std::string(user);
}

std::string siteSSHAlreadyDisabledOutput(std::string_view domain, std::string_view user) {
  return "site SSH access for " + std::string(domain) + " is already disabled; user " + std::string(user) +
         " does not exist";
}

Result<std::string> ensureSiteSSHUser(std::string_view domain, const std::string& siteRoot,
                                      const CapabilityPayload& payload) {
  return ensureSiteSSHUser(defaultJailHost(), domain, siteRoot, payload);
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

Result<std::string> ensureSiteSSHUser(const JailHost& host, std::string_view domain, const std::string& siteRoot,
                                      const CapabilityPayload& payload) {
  return ensureSiteSSHUser(
      [&host](const std::string& root, const std::string& user) { return prepareSiteJail(host, root, user); }, domain,
      siteRoot, payload);
}

Result<std::string> ensureSiteSSHUser(const PrepareJail& prepareJail, std::string_view domain,
                                      const std::string& siteRoot, const CapabilityPayload& payload) {
  QM_TRY(checkSiteRootPath(siteRoot));
  // Another site's account named in the payload is not this site's door.
  std::string user = QM_TRY(siteAccountForRequest(domain, siteRoot, payload));
  std::string password = siteSSHPassword(domain, user, payload);
  QM_TRY(checkSiteSSHPassword(password));
  bool shellMode = normalizeSiteAccessMode(payload.accessMode) == "shell";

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
  return user;
}

Result<std::string> capabilitySiteSSHAccess(CapabilityPayload payload) {
  std::string domain = QM_TRY(normalizeDomain(payloadSiteDomain(payload)));
  std::string root = siteRoot(domain);
  std::string user = QM_TRY(ensureSiteSSHUser(domain, root, payload));
  return siteSSHAccessOutput(normalizeSiteAccessMode(payload.accessMode), domain, user);
}

namespace {

// "id" failing is how a missing user shows; but a failure of "id" itself
// (a time-out, a missing program) must not be taken as "nothing to disable"
// while the account is there, so the account database has the last word.
bool accountMissing(const std::string& user) {
  if (runCommand(10s, "id", {"-u", user}).ok()) return false;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found);
  return rc == 0 && found == nullptr;
}

}  // namespace

Result<std::string> capabilitySiteSSHDisable(CapabilityPayload payload) {
  std::string domain = QM_TRY(normalizeDomain(payloadSiteDomain(payload)));
  std::string user = QM_TRY(siteAccountForRequest(domain, siteRoot(domain), payload));
  if (accountMissing(user)) return siteSSHAlreadyDisabledOutput(domain, user);
  RunOutput lock = runCommand(20s, "usermod", {"--lock", "--shell", std::string(kNoLoginShell), user});
  if (!lock.ok()) return fail(Error::wrapWithOutput("disable site ssh user", *lock.error, lock.output));
  return siteSSHDisabledOutput(domain, user);
}

}  // namespace qm
