// The account step shared by the locked runtime user and the SSH user: both
// site groups exist, and the site user exists with the site root as home and
// the given primary group and shell. The two callers differ only in group,
// shell and the texts of their failures.
#pragma once

#include <string>

#include "base/error.h"

namespace qm {

inline constexpr std::string_view kSiteShellGroup = "quillmere-sites";
inline constexpr std::string_view kSiteSftpGroup = "quillmere-sftp";
inline constexpr std::string_view kNoLoginShell = "/usr/sbin/nologin";
inline constexpr std::string_view kSiteLoginShell = "/bin/bash";

struct AccountProfile {
  std::string group;
  std::string shell;
  // Prefixes of the failures of the two groupadd runs, useradd and usermod.
  std::string firstGroupFailure;
  std::string secondGroupFailure;
  std::string createFailure;
  std::string updateFailure;
};

AccountProfile runtimeAccountProfile();
AccountProfile sshAccountProfile(bool shellMode);

Status runSiteAccountStep(const std::string& user, const std::string& home, const AccountProfile& profile);

}  // namespace qm
