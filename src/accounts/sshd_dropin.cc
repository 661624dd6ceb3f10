#include "accounts/sshd_dropin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "accounts/confined_fs.h"
#include "host/runner.h"
#include "host/service_manager.h"

namespace qm {

using namespace std::chrono_literals;

std::string sshdSiteJailConfigText() {
  return "Match Group quillmere-sftp\n"
         "    ChrootDirectory %h\n"
         "    PasswordAuthentication yes\n"
         "    X11Forwarding no\n"
         "    AllowTcpForwarding no\n"
         "    AllowAgentForwarding no\n"
         "    PermitTTY no\n"
         "    PermitTunnel no\n"
         "    ForceCommand internal-sftp -d /public\n"
         "\n"
         "Match Group quillmere-sites\n"
         "    ChrootDirectory %h\n"
         "    PasswordAuthentication yes\n"
         "    X11Forwarding no\n"
         "    AllowTcpForwarding no\n"
         "    AllowAgentForwarding no\n"
         "    PermitTTY yes\n"
         "    PermitTunnel no\n";
}

Status ensureSiteSSHJailConfig() { return ensureSiteSSHJailConfig(SshdSetup{}); }

Status ensureSiteSSHJailConfig(const SshdSetup& setup) {
  struct stat st {};
  bool installed = binaryExists("sshd") || ::stat(setup.sshdPath.c_str(), &st) == 0;
  if (!installed) return fail("openssh server is not installed");

  QM_TRY_CTX(makeDirectoryPath(setup.configDir, 0755), "create sshd config directory");
  QM_TRY_CTX(writeFileReplacing(setup.configDir, std::string(kSshdDropInName), sshdSiteJailConfigText(), 0644),
             "write sshd site jail config");

  // A configuration that does not validate must not stay behind for the next
  // sshd start or reload.
  RunOutput validate = runCommand(20s, setup.sshdPath, {"-t"});
  if (!validate.ok()) {
    std::string dropIn = setup.configDir + "/" + std::string(kSshdDropInName);
    ::unlink(dropIn.c_str());
    return failWrap("validate sshd config", *validate.error);
  }

  RunOutput reload = systemctlReload(20s, "ssh");
  if (!reload.ok()) {
    RunOutput second = systemctlReload(20s, "sshd");
    if (!second.ok()) return failWrap("reload sshd", *reload.error);
  }
  return {};
}

}  // namespace qm
