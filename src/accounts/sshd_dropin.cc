#include "accounts/sshd_dropin.h"

#include <sys/stat.h>

#include <chrono>

#include "base/atomic_file.h"
#include "base/file_write.h"
#include "host/runner.h"
#include "host/service_manager.h"

namespace qm {

using namespace std::chrono_literals;

std::string sshdSiteJailConfigText() {
  // Before any Match: it holds for every account, whatever its groups.
  return "DenyGroups quillmere-ssh-off\n"
         "\n"
         "Match Group quillmere-sftp\n"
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

bool sshdInstalled(const SshdSetup& setup) {
  struct stat st {};
  return binaryExists("sshd") || ::stat(setup.sshdPath.c_str(), &st) == 0;
}

Status ensureSiteSSHJailConfig(const SshdSetup& setup) {
  if (!sshdInstalled(setup)) return fail("openssh server is not installed");

  QM_TRY_CTX(makeDirs(setup.configDir, 0755), "create sshd config directory");
  PreviousFile previous = QM_TRY_CTX(replaceKeepingPrevious(setup.configDir + "/" + std::string(kSshdDropInName),
                                                            sshdSiteJailConfigText(), FileAttributes{.mode = 0644}),
                                     "write sshd site jail config");

  // "sshd -t" also fails for reasons that are not this file (a broken
  // neighbour, a time-out). Removing a drop-in that was there would leave
  // every site user unjailed after the next sshd start, so the previous one
  // goes back; only a drop-in that is new here is removed.
  RunOutput validate = runCommand(20s, setup.sshdPath, {"-t"});
  if (!validate.ok()) {
    Error failure = Error::wrap("validate sshd config", *validate.error);
    if (Status restored = previous.restore(); !restored) {
      return fail(Error(failure.message() + "\n" + restored.error().message()));
    }
    return fail(std::move(failure));
  }
  previous.release();

  RunOutput reload = systemctlReload(20s, "ssh");
  if (!reload.ok()) {
    RunOutput second = systemctlReload(20s, "sshd");
    if (!second.ok()) return failWrap("reload sshd", *reload.error);
  }
  return {};
}

}  // namespace qm
