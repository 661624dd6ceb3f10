// Host security tools: a fixed table of the tools the control plane may name,
// their status probes, packages and first configuration. Only names from the
// table ever reach a command line; the payload's text never does.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/capability_payload.h"
#include "host/runner.h"

namespace qm {

inline constexpr std::string_view kAptPeriodicFile = "/etc/apt/apt.conf.d/20auto-upgrades";
inline constexpr std::string_view kAptPeriodicContent =
    "APT::Periodic::Update-Package-Lists \"1\";\n"
    "APT::Periodic::Unattended-Upgrade \"1\";\n";

struct ToolCommand {
  std::string program;
  Args args;
  std::chrono::seconds limit{20};
  // Program and arguments joined by single spaces.
  std::string commandLine() const;
};

// Trimmed, lower-cased, "-" as "_", and one of the known tools; otherwise
// "unsupported security tool: %s" naming the text as sent.
Result<std::string> normalizeSecurityTool(std::string_view text);

// For a canonical name. Where dpkg is missing, unattended upgrades mean
// dnf-automatic.
std::vector<ToolCommand> securityToolProbes(std::string_view tool, bool haveDpkg);
std::vector<std::string> securityToolPackages(std::string_view tool);
std::vector<ToolCommand> securityToolSetup(std::string_view tool, bool haveDpkg, bool haveAideinit);

// One section of the status report; no run means the program is missing.
std::string probeSection(const ToolCommand& probe, const std::optional<RunOutput>& run);
std::string statusReport(std::string_view tool, const std::vector<std::string>& sections);

// Runs the probes (a missing program other than systemctl is not run).
std::string securityStatusOutput(std::string_view tool, const std::vector<ToolCommand>& probes);

// apt-get (after a list refresh), dnf or yum; the installer's output.
Result<std::string> installPackages(const std::vector<std::string>& packages);
// Every step runs; none of their outcomes is looked at.
void postInstallSecurityTool(std::string_view tool);

Result<std::string> capabilitySecurityToolStatus(CapabilityPayload payload);
Result<std::string> capabilitySecurityToolInstall(CapabilityPayload payload);

}  // namespace qm
