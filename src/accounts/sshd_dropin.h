// The one sshd drop-in that routes site users by primary group: members of
// "quillmere-sftp" get SFTP only inside their home, members of
// "quillmere-sites" a jailed shell. Members of "quillmere-ssh-off" (accounts
// whose SSH was disabled) get no login at all: a locked password does not
// stop a key, and internal-sftp never asks for the shell. It is rewritten whole and validated with
// "sshd -t" (when that fails the previous file is put back, or a new one
// removed) and sshd is reloaded.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

inline constexpr std::string_view kSshdDropInName = "99-quillmere-sites.conf";
inline constexpr std::string_view kSshClosedGroup = "quillmere-ssh-off";

// Where the OpenSSH server lives on this host; tests point it elsewhere.
struct SshdSetup {
  std::string sshdPath = "/usr/sbin/sshd";
  std::string configDir = "/etc/ssh/sshd_config.d";
};

std::string sshdSiteJailConfigText();

// Whether the OpenSSH server is on this host.
bool sshdInstalled(const SshdSetup& setup);

Status ensureSiteSSHJailConfig();
Status ensureSiteSSHJailConfig(const SshdSetup& setup);

}  // namespace qm
