#include "sites/managed_runtime.h"

#include <chrono>
#include <string>
#include <vector>

#include "accounts/account_step.h"
#include "accounts/site_owner.h"
#include "base/atomic_file.h"
#include "base/confined_dir.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "host/runner.h"
#include "host/service_manager.h"
#include "sites/backend_port.h"
#include "sites/config_values.h"
#include "sites/managed_runtime_unit.h"
#include "sites/runtime_names.h"
#include "sites/site_dirs.h"
#include "core/site_identity.h"

namespace qm {
namespace {

using std::chrono::seconds;

}  // namespace

Status writeManagedRuntimeService(std::string_view domain, std::string_view normalRuntime,
                                  std::string_view publicDir, int port) {
  // Everything below lands in the unit file: no value may add a line or be expanded by systemd.
  QM_TRY(checkCanonicalDomain(domain));
  QM_TRY(checkConfigPath("public directory", publicDir));
  std::string publicRoot = cleanPath(publicDir);
  std::string root = parentDir(publicRoot);

  ManagedUnitSettings settings;
  settings.domain = std::string(domain);
  // The account of the site whose files it serves, made when missing.
  settings.user = QM_TRY(siteAccountOfDir(publicRoot));
  settings.siteRoot = root;
  settings.publicDir = publicRoot;
  settings.port = port;
  settings.command = QM_TRY(managedRuntimeCommand(domain, normalRuntime, root, publicRoot, port));
  const std::string path = managedRuntimeUnitPath(domain);
  QM_TRY_CTX(checkConfigValues(path, {settings.domain, settings.user, settings.siteRoot, settings.publicDir,
                                      settings.command}),
             "write managed runtime service");
  Result<std::string> before = readFileText(path, 64 * 1024, true);
  QM_TRY_CTX(writeFileAtomic(path, managedRuntimeUnitText(settings), 0644),
             "write managed runtime service");

  RunOutput reload = systemctlDaemonReload(seconds(20));
  if (!reload.ok()) return failWrap("reload systemd", *reload.error);
  RunOutput start = systemctlEnableNow(seconds(30), managedRuntimeUnitName(domain));
  if (!start.ok()) return fail(Error::wrapWithOutput("start managed runtime service", *start.error, start.output));
  // A running unit is left running, unless the files it serves now belong
  // to another account: the old one can no longer read them.
  if (before && !contains(*before, "\nUser=" + settings.user + "\n")) {
    RunOutput restart = systemctlRestart(seconds(30), managedRuntimeUnitName(domain));
    if (!restart.ok()) {
      return fail(Error::wrapWithOutput("restart managed runtime service", *restart.error, restart.output));
    }
  }
  return {};
}

Status refreshManagedRuntimeAccount(const Site& site) {
  const std::string path = managedRuntimeUnitPath(site.domain);
  Result<std::string> text = readFileText(path, 64 * 1024, true);
  if (!text) return {};
  // Only the starter unit serves the public tree; its text is ours, so the
  // account lines are the only ones to change.
  if (!contains(*text, "\nDescription=quillMere managed site runtime for " + site.domain + "\n") ||
      !contains(*text, "\nEnvironment=PUBLIC_ROOT=" + site.publicDir() + "\n")) {
    return {};
  }
  const std::string user = QM_TRY(siteAccountOfDir(site.publicDir()));
  std::vector<std::string> lines = splitOn(*text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string updated;
  for (const std::string& line : lines) {
    if (line.starts_with("User=")) {
      updated += "User=" + user + "\n";
    } else if (line.starts_with("Group=")) {
      updated += "Group=" + siteUserGroup(user) + "\n";
    } else {
      updated += line + "\n";
    }
  }
  if (updated == *text) return {};
  QM_TRY_CTX(writeFileAtomic(path, updated, 0644), "write managed runtime service");
  RunOutput reload = systemctlDaemonReload(seconds(20));
  if (!reload.ok()) return failWrap("reload systemd", *reload.error);
  RunOutput restart = systemctlRestart(seconds(30), managedRuntimeUnitName(site.domain));
  if (!restart.ok()) {
    return fail(Error::wrapWithOutput("restart managed runtime service", *restart.error, restart.output));
  }
  return {};
}

Result<ManagedRuntime> ensureManagedRuntime(std::string_view domain, std::string_view runtime,
                                            std::string_view publicDir) {
  std::string normal = normalizeRuntimeTemplate(runtime);
  if (!isManagedRuntime(normal)) return ManagedRuntime{};
  QM_TRY(checkCanonicalDomain(domain));

  // The unit runs as the account of the site whose files it serves.
  const AssignedBackendPort assigned =
      QM_TRY(assignSiteBackendPort(domain, {}, parentDir(cleanPath(std::string(publicDir)))));
  const int port = assigned.port;
  ConfinedDir metadata =
      QM_TRY_CTX(openSiteDir(siteRoot(domain) + "/.quillmere", 0750), "create runtime metadata");
  QM_TRY_CTX(writeFileAt(metadata, "backend-port", std::to_string(port) + "\n", {.mode = 0644}),
             "write backend port metadata");
  QM_TRY(ensureStarterFiles(domain, normal, publicDir));
  QM_TRY(writeManagedRuntimeService(domain, normal, publicDir, port));
  // A unit that runs on is not restarted by the start above; one that was
  // kept off its old port by another account's listener must move now.
  if (assigned.moved) {
    RunOutput restart = systemctlRestart(seconds(30), managedRuntimeUnitName(domain));
    if (!restart.ok()) {
      return fail(Error::wrapWithOutput("restart managed runtime service", *restart.error, restart.output));
    }
  }
  return ManagedRuntime{true, port};
}

}  // namespace qm
