/*
 * Builds a plain-text report on one site by running its checks in turn and adding what each finds
 * as lines. A request that yields no site ends the call with an error; after that, a failed check
 * becomes text in the report and the later ones still run. The runtime is settled first because it
 * decides whether the site's port is examined at the end.
 */
#include "deploy/site_diagnostics.h"

#include <chrono>
#include <vector>

#include "base/text.h"
#include "deploy/diagnostic_lines.h"
#include "host/file_reads.h"
#include "sites/backend_port.h"
#include "sites/managed_runtime_unit.h"
#include "sites/runtime_names.h"
#include "sites/site_dirs.h"
#include "core/site.h"
#include "core/site_identity.h"

namespace qm {
namespace {

using std::chrono::seconds;

// The site user decides how long the record gets, so the read is given a ceiling.
constexpr std::size_t kRuntimeRecordLimit = 4096;

// The runtime the payload names, else the one site_runtime recorded; the
// record lies where the site user can write, so it is read beneath the root.
std::string siteTemplate(const CapabilityPayload& payload, const std::string& root) {
  std::string source = payload.runtime;
  if (trimSpace(source).empty()) {
    // A root that cannot be opened is no error here: the source stays blank and the default below
    // applies.
    if (Result<ConfinedDir> dir = openSiteDir(root)) {
      source = readTextFile(*dir, ".quillmere/runtime", kRuntimeRecordLimit);
    }
  }
  // Tested again because the record may be blank too: a payload of " " with a record of "\n" ends
  // as PHP-FPM.
  if (trimSpace(source).empty()) return std::string(kRuntimePhpFpm);
  return normalizeRuntimeTemplate(source);
}

void appendProbeLines(std::vector<std::string>& lines, const std::string& domain) {
  Result<ProbeAnswer> probe = localHostHTTPProbe(domain, "/");
  if (!probe) {
    lines.push_back("local nginx Host probe: failed: " + probe.error().message());
    return;
  }
  lines.push_back("local nginx Host probe: HTTP " + std::to_string(probe->status));
  for (std::string& finding : hostProbeFindings(probe->body)) lines.push_back(std::move(finding));
}

}  // namespace

Result<std::string> capabilitySiteDiagnostics(CapabilityPayload payload) {
  const Site site = QM_TRY(requestSite(payload));
  const std::string& domain = site.domain;
  std::string root = siteRoot(domain);
  std::string runtime = siteTemplate(payload, root);
  int port = siteBackendPort(domain);
  std::string unit = managedRuntimeUnitName(domain);

  std::vector<std::string> lines;
  lines.push_back("site diagnostics for " + domain);
  lines.push_back(diagnosticStatLine("site root", root));
  lines.push_back(diagnosticStatLine("public root", root + "/public"));
  lines.push_back("runtime: " + runtime);
  lines.push_back("managed port: " + std::to_string(port));
  lines.push_back(diagnosticCommandLine("nginx config test", seconds(20), "nginx", {"-t"}));
  lines.push_back(diagnosticCommandLine("systemd service", seconds(15), "systemctl", {"is-active", unit}));
  // Without a pager the command cannot wait for a key, and -n 20 keeps the journal excerpt short.
  lines.push_back(diagnosticCommandLine("systemd service status", seconds(15), "systemctl",
                                        {"status", unit, "--no-pager", "-n", "20"}));
  lines.push_back(
      diagnosticCommandLine("nginx vhost match", seconds(20), "bash", {"-lc", nginxVhostMatchScript(domain)}));
  appendProbeLines(lines, domain);
  // Relies on siteTemplate's normalized name matching these constants. For both excluded runtimes
  // the port is still printed above, but nothing is asked of it.
  if (runtime != kRuntimeStandalone && runtime != kRuntimePhpFpm) {
    // An answer on the port means something only when the site's own app gave it.
    lines.push_back(diagnosticListenerLine("backend listener", port, siteBackendPortOwner(domain)));
    lines.push_back(diagnosticHTTPLine("managed runtime probe", "http://127.0.0.1:" + std::to_string(port) + "/"));
  }
  return join(lines, "\n");
}

}  // namespace qm
