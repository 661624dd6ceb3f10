/*
 * Builds a text report on one site's deployment, one labelled entry after another, for a request
 * or for a caller that already knows the directory. When no directory is given, the live release
 * is looked up first and the newest release directory by modification time is the fallback. A
 * directory that cannot be found becomes an entry of its own, and the service, port and tool
 * checks still run after it.
 */
#include "deploy/deploy_diagnostics.h"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/shell_quote.h"
#include "base/text.h"
#include "deploy/current_link.h"
#include "deploy/deploy_log.h"
#include "deploy/diagnostic_lines.h"
#include "sites/backend_port.h"
#include "sites/managed_runtime_unit.h"
#include "sites/site_dirs.h"
#include "core/site.h"
#include "core/site_identity.h"

namespace qm {
namespace {

using std::chrono::seconds;

constexpr std::int64_t kDeployLogTailBytes = 24576;

// Whole seconds decide first and nanoseconds only break a tie. Equal times give false, so of two
// equally new releases the one listed first stays.
bool newer(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

std::string currentOrLatestDeploymentDir(const std::string& domain) {
  std::string root = siteRoot(domain);
  if (std::string live = liveAppDir(domain); !live.empty()) return live;

  // The releases belong to the site user: listed and looked at beneath the
  // site root, and a link among them is not a release.
  std::string deployments = deploymentsDir(root);
  Result<ConfinedDir> dir = openSiteDir(deployments);
  if (!dir) return "";
  Result<std::vector<ConfinedDir::Entry>> entries = dir->list("");
  if (!entries) return "";
  std::optional<std::string> newest;
  struct timespec newestTime{};
  for (const ConfinedDir::Entry& entry : *entries) {
    if (entry.type != S_IFDIR) continue;
    Result<std::optional<struct stat>> st = dir->lstat(entry.name);
    // The type is looked at again because the site user can swap the entry after the listing; the
    // same lstat also supplies the time to compare.
    if (!st || !st->has_value() || !S_ISDIR((*st)->st_mode)) continue;
    if (!newest || newer((*st)->st_mtim, newestTime)) {
      newest = entry.name;
      newestTime = (*st)->st_mtim;
    }
  }
  return newest ? deployments + "/" + *newest : "";
}

std::string collectDeployDiagnostics(const std::string& domain, const std::string& deploymentDir) {
  std::string root = siteRoot(domain);
  std::string metadata = deployMetadataDir(root);
  std::string npmCache = root + "/.npm";
  std::string unit = managedRuntimeUnitName(domain);
  // Blank text starts the search; anything else is used exactly as given, without trimming.
  std::string dir = trimSpace(deploymentDir).empty() ? currentOrLatestDeploymentDir(domain) : deploymentDir;

  std::vector<std::string> lines;
  lines.push_back("deploy diagnostics for " + domain);
  lines.push_back(diagnosticStatLine("site root", root));
  lines.push_back(diagnosticStatLine("metadata root", metadata));
  lines.push_back(diagnosticStatLine("npm cache", npmCache));
  if (!dir.empty()) {
    lines.push_back(diagnosticStatLine("deployment root", dir));
    lines.push_back(
        diagnosticTailLine("deploy log tail", dir + "/" + std::string(kDeployLogName), kDeployLogTailBytes));
  } else {
    lines.push_back("deployment root: not found");
  }
  // Each command gets a limit of its own, so one that hangs does not use up the time of the next:
  // 15 seconds for four of them and 20 for the ownership check, 80 in all.
  lines.push_back(diagnosticCommandLine("service active", seconds(15), "systemctl", {"is-active", unit}));
  lines.push_back(diagnosticCommandLine("service status", seconds(15), "systemctl",
                                        {"status", unit, "--no-pager", "-n", "30"}));
  lines.push_back(
      diagnosticCommandLine("service journal", seconds(15), "journalctl", {"-u", unit, "-n", "80", "--no-pager"}));
  lines.push_back(
      diagnosticListenerLine("backend listener", siteBackendPort(domain), siteBackendPortOwner(domain)));
  // The paths pass through a shell, so each is quoted. Standard error joins the output, which
  // makes a missing path show up in the report as stat's own message.
  std::string ownership = "stat -c '%U:%G %a %n' " + shellQuote(root) + " " + shellQuote(metadata) + " " +
                          shellQuote(npmCache) + " 2>&1";
  lines.push_back(diagnosticCommandLine("ownership summary", seconds(20), "bash", {"-lc", ownership}));
  // The ";" keeps the two checks apart: without node, npm is still looked for. A login shell is
  // used, so the PATH is the one its profile files set.
  lines.push_back(diagnosticCommandLine("node/npm availability", seconds(15), "bash",
                                        {"-lc", "command -v node && node --version; command -v npm && npm --version"}));
  return join(lines, "\n");
}

Result<std::string> capabilityDeployDiagnostics(CapabilityPayload payload) {
  const Site site = QM_TRY(requestSite(payload));
  const std::string& domain = site.domain;
  // The empty directory makes the report look for the release itself.
  return collectDeployDiagnostics(domain, "");
}

}  // namespace qm
