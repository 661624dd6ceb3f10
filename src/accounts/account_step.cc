#include "accounts/account_step.h"

#include <chrono>

#include "host/runner.h"

namespace qm {

using namespace std::chrono_literals;

AccountProfile runtimeAccountProfile() {
  return {std::string(kSiteSftpGroup), std::string(kNoLoginShell), "create site runtime group",
          "create site sftp group",    "create site runtime user", "update site runtime user"};
}

AccountProfile sshAccountProfile(bool shellMode) {
  return {std::string(shellMode ? kSiteShellGroup : kSiteSftpGroup),
          std::string(shellMode ? kSiteLoginShell : kNoLoginShell),
          "create site ssh group",
          "create site sftp group",
          "create site ssh user",
          "update site ssh user"};
}

Status runSiteAccountStep(const std::string& user, const std::string& home, const AccountProfile& profile) {
  // "-f" makes an existing group a success; groups are never removed.
  RunOutput shellGroup = runAccountCommand(15s, "groupadd", {"-f", std::string(kSiteShellGroup)});
  if (!shellGroup.ok()) return failWrap(profile.firstGroupFailure, *shellGroup.error);
  RunOutput sftpGroup = runAccountCommand(15s, "groupadd", {"-f", std::string(kSiteSftpGroup)});
  if (!sftpGroup.ok()) return failWrap(profile.secondGroupFailure, *sftpGroup.error);

  bool exists = runCommand(10s, "id", {"-u", user}).ok();
  if (!exists) {
    RunOutput add = runAccountCommand(
        30s, "useradd", {"--home-dir", home, "--shell", profile.shell, "--no-create-home", "-g", profile.group, user});
    if (!add.ok()) return fail(Error::wrapWithOutput(profile.createFailure, *add.error, add.output));
    return {};
  }
  RunOutput mod =
      runAccountCommand(30s, "usermod", {"--home", home, "--shell", profile.shell, "-g", profile.group, user});
  if (!mod.ok()) return fail(Error::wrapWithOutput(profile.updateFailure, *mod.error, mod.output));
  return {};
}

}  // namespace qm
