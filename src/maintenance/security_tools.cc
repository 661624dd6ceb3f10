/*
 * Turns a tool name from a payload into fixed command lines, runs them and reports the results as
 * text. Both entry points pass the payload's type through normalizeSecurityTool, and the canonical
 * name it returns picks the probes, packages and setup steps. The functions that pick them run
 * nothing: they are told by flags what the host has, while securityStatusOutput, installPackages
 * and postInstallSecurityTool do the running. An install goes packages, setup, then the same
 * probes a status request uses, so its report shows the state after setup.
 */
#include "maintenance/security_tools.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/atomic_file.h"
#include "base/text.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Each command has its own limit and a report runs its probes one after the other, so limits add
// up: the two auditd probes may take 40 seconds together.
constexpr auto kProbeLimit = 20s;
constexpr auto kStepLimit = 30s;
constexpr auto kAideinitLimit = 120s;
constexpr auto kRefreshLimit = 300s;
constexpr auto kInstallLimit = 600s;

// Spelled as normalizeSecurityTool leaves a name, in lower case with underscores. The functions
// below compare against these spellings, so a new entry needs its own branches there; without them
// it gets no probes, and installPackages refuses its empty package list.
constexpr std::array<std::string_view, 7> kTools = {"ufw",    "aide",     "lynis",
                                                     "wazuh",  "auditd",   "fail2ban",
                                                     "unattended_upgrades"};

ToolCommand command(std::string program, Args args, std::chrono::seconds limit = kProbeLimit) {
  return ToolCommand{.program = std::move(program), .args = std::move(args), .limit = limit};
}

ToolCommand isActive(std::string unit) { return command("systemctl", {"is-active", std::move(unit)}); }
ToolCommand enableNow(std::string unit) {
  return command("systemctl", {"enable", "--now", std::move(unit)}, kStepLimit);
}

}  // namespace

std::string ToolCommand::commandLine() const {
  std::string line = program;
  for (const std::string& a : args) line += " " + a;
  return line;
}

// The lookup comes after the rewriting, so " Unattended-Upgrades " is found as
// "unattended_upgrades".
Result<std::string> normalizeSecurityTool(std::string_view text) {
  const std::string name = replaceAll(toLower(trimSpace(text)), "-", "_");
  if (std::find(kTools.begin(), kTools.end(), name) == kTools.end()) {
    return fail("unsupported security tool: " + std::string(text));
  }
  return name;
}

std::vector<ToolCommand> securityToolProbes(std::string_view tool, bool haveDpkg) {
  if (tool == "ufw") return {command("ufw", {"status"})};
  if (tool == "aide") return {command("aide", {"--version"})};
  if (tool == "lynis") return {command("lynis", {"show", "version"})};
  if (tool == "wazuh") return {isActive("wazuh-agent")};
  if (tool == "auditd") return {isActive("auditd"), command("auditctl", {"-s"})};
  if (tool == "fail2ban") return {isActive("fail2ban"), command("fail2ban-client", {"status"})};
  if (tool == "unattended_upgrades") {
    if (haveDpkg) return {command("dpkg", {"-s", "unattended-upgrades"})};
    return {isActive("dnf-automatic.timer")};
  }
  // An unknown name gives no probes, and its report is then the "tool=" line alone.
  return {};
}

std::vector<std::string> securityToolPackages(std::string_view tool) {
  if (tool == "auditd") return {"auditd", "audispd-plugins"};
  if (tool == "unattended_upgrades") return {"unattended-upgrades"};
  // For these four the package is called the same as the canonical name.
  if (tool == "ufw" || tool == "aide" || tool == "lynis" || tool == "fail2ban") return {std::string(tool)};
  return {};
}

std::vector<ToolCommand> securityToolSetup(std::string_view tool, bool haveDpkg, bool haveAideinit) {
  if (tool == "ufw") {
    // The order matters: SSH is allowed before the firewall comes up, or enabling it could shut
    // out the administrator. --force skips ufw's confirmation question, which nobody is there to
    // answer.
    return {command("ufw", {"allow", "OpenSSH"}, kStepLimit), command("ufw", {"allow", "80/tcp"}, kStepLimit),
            command("ufw", {"allow", "443/tcp"}, kStepLimit), command("ufw", {"--force", "enable"}, kStepLimit)};
  }
  // Without aideinit this falls through to the empty list, and aide gets no setup step.
  if (tool == "aide" && haveAideinit) return {command("aideinit", {}, kAideinitLimit)};
  if (tool == "auditd") return {enableNow("auditd")};
  if (tool == "fail2ban") return {enableNow("fail2ban")};
  // With dpkg the APT periodic file is written instead of a command.
  if (tool == "unattended_upgrades" && !haveDpkg) return {enableNow("dnf-automatic.timer")};
  return {};
}

std::string probeSection(const ToolCommand& probe, const std::optional<RunOutput>& run) {
  // The output is kept on failure too, because "systemctl is-active" exits non-zero for a stopped
  // unit while printing its state, such as "inactive".
  if (!run) return probe.commandLine() + ": not installed";
  if (run->ok()) return probe.commandLine() + ":\n" + run->output;
  return probe.commandLine() + ": " + run->error->message() + "\n" + run->output;
}

std::string statusReport(std::string_view tool, const std::vector<std::string>& sections) {
  std::vector<std::string> parts{"tool=" + std::string(tool)};
  parts.insert(parts.end(), sections.begin(), sections.end());
  return join(parts, "\n\n");
}

std::string securityStatusOutput(std::string_view tool, const std::vector<ToolCommand>& probes) {
  std::vector<std::string> sections;
  for (const ToolCommand& probe : probes) {
    std::optional<RunOutput> run;
    // systemctl is run without the lookup, so run is set and a unit's section never reads "not
    // installed"; a failure shows up as the run's error.
    if (probe.program == "systemctl" || binaryExists(probe.program)) {
      run = runCommand(probe.limit, probe.program, probe.args);
    }
    sections.push_back(probeSection(probe, run));
  }
  return statusReport(tool, sections);
}

Result<std::string> installPackages(const std::vector<std::string>& packages) {
  if (packages.empty()) return fail("no packages requested");
  auto install = [&](std::string_view manager) -> Result<std::string> {
    Args args{"install", "-y"};
    args.insert(args.end(), packages.begin(), packages.end());
    RunOutput run = runCommand(kInstallLimit, manager, args);
    if (!run.ok()) return fail(*run.error);
    return run.output;
  };
  if (binaryExists("apt-get")) {
    // Stale lists can name package versions the mirror no longer has, so a failed refresh ends the
    // install here.
    RunOutput refresh = runCommand(kRefreshLimit, "apt-get", {"update", "-qq"});
    if (!refresh.ok()) return fail(*refresh.error);
    return install("apt-get");
  }
  if (binaryExists("dnf")) return install("dnf");
  if (binaryExists("yum")) return install("yum");
  return fail("no supported package manager found");
}

void postInstallSecurityTool(std::string_view tool) {
  // This flag decides between the two ways to set up unattended upgrades: the timer step below or
  // the periodic file, never both.
  const bool haveDpkg = binaryExists("dpkg");
  for (const ToolCommand& step : securityToolSetup(tool, haveDpkg, binaryExists("aideinit"))) {
    (void)runCommand(step.limit, step.program, step.args);
  }
  if (tool == "unattended_upgrades" && haveDpkg) {
    (void)writeFileAtomic(std::string(kAptPeriodicFile), kAptPeriodicContent, 0644);
  }
}

Result<std::string> capabilitySecurityToolStatus(CapabilityPayload payload) {
  const std::string tool = QM_TRY(normalizeSecurityTool(payload.type));
  return securityStatusOutput(tool, securityToolProbes(tool, binaryExists("dpkg")));
}

Result<std::string> capabilitySecurityToolInstall(CapabilityPayload payload) {
  const std::string tool = QM_TRY(normalizeSecurityTool(payload.type));
  // Refused before any package manager is started, so the host stays unchanged.
  if (tool == "wazuh") {
    return fail(
        "Wazuh agent requires a manager address and enrollment key; configure Wazuh connection before automated "
        "install");
  }
  // A failed install returns here, so setup and probes run only after the packages went in.
  const std::string output = QM_TRY(installPackages(securityToolPackages(tool)));
  postInstallSecurityTool(tool);
  const std::string status = securityStatusOutput(tool, securityToolProbes(tool, binaryExists("dpkg")));
  return "security tool " + tool + " installed/configured\n" + output + "\n" + status;
}

}  // namespace qm
