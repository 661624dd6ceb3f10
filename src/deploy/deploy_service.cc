/*
 * Builds the environment file and the systemd unit of a release, stores both and restarts the
 * service. deploymentEnvStorePath ties them together: the writers and the unit text derive the
 * stored path from the same domain and app directory, so the unit names the file that was written.
 * The environment must be stored before writeSiteDeployService runs, because the unit passes over
 * a missing file without an error. Each writer stops at its first failure and leaves what earlier
 * steps wrote.
 */
#include "deploy/deploy_service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "accounts/account_step.h"
#include "base/atomic_file.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/shell_quote.h"
#include "deploy/current_link.h"
#include "host/service_manager.h"
#include "sites/config_values.h"
#include "sites/managed_runtime_unit.h"
#include "sites/site_dirs.h"
#include "core/site_identity.h"

namespace qm {
namespace {

using std::chrono::seconds;

// Far beyond any real environment file.
constexpr std::size_t kDeployEnvLimit = 1024 * 1024;

// Names are written unquoted before the "=", so this check alone keeps blanks, line breaks and a
// second "=" out of them. "A1" passes; "1A", "a1" and the empty name do not.
bool isEnvName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// systemd reads C escapes, "%" specifiers and "$" variables inside quoted
// words of a command line; doubled, they reach bash as written.
std::string systemdLiteral(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // "echo $HOME 5%" becomes "echo $$HOME 5%%", which systemd turns back into the first form.
    if (c == '\\' || c == '%' || c == '$') out += c;
    out += c;
  }
  return out;
}

}  // namespace

std::string deploymentEnvText(const std::map<std::string, std::string>& env, int port) {
  std::map<std::string, std::string> all = env;
  // Set after the copy, so these three replace values of the caller: PORT=9 in env with port 3000
  // gives PORT='3000'.
  all["PORT"] = std::to_string(port);
  all["HOSTNAME"] = "127.0.0.1";
  all["NODE_ENV"] = "production";
  std::string text;
  for (const auto& [name, value] : all) {  // std::map: byte order of names
    if (!isEnvName(name)) continue;
    text += name + "=" + shellQuote(value) + "\n";
  }
  return text;
}

std::string deploymentEnvStorePath(std::string_view domain, const std::string& appDir) {
  const std::string deployments = deploymentsDir(siteRoot(domain));
  std::string release = appDir;
  if (appDir.starts_with(deployments + "/")) {
    // Only the first component below the deployments directory counts: "r1/web" and "r1" both give
    // "r1", so a release has one file wherever its app lies. A path outside that directory goes
    // through safeFilePart whole.
    release = appDir.substr(deployments.size() + 1);
    release = release.substr(0, release.find('/'));
  }
  return std::string(kDeployEnvStoreDir) + "/" + safeFilePart(domain) + "/" + safeFilePart(release) + ".env";
}

Status writeDeploymentEnv(std::string_view domain, const std::string& appDir,
                          const std::map<std::string, std::string>& env, int port) {
  // One text serves both files, so they cannot differ. An existing stored copy is replaced here,
  // unlike in ensureDeploymentEnvCopy.
  const std::string text = deploymentEnvText(env, port);
  ConfinedDir app = QM_TRY(openSiteDir(appDir));
  QM_TRY(writeFileAt(app, kDeployEnvFileName, text, {.mode = 0600, .uid = 0, .gid = 0}));
  const std::string stored = deploymentEnvStorePath(domain, appDir);
  // The agent's state directory stays open to look into; the store does not.
  QM_TRY(makeDirs(parentDir(std::string(kDeployEnvStoreDir)), 0755));
  QM_TRY(makeDirs(parentDir(stored), 0700));
  return writeFileAtomic(stored, text, {.mode = 0600, .uid = 0, .gid = 0});
}

Status ensureDeploymentEnvCopy(std::string_view domain, const std::string& appDir) {
  const std::string stored = deploymentEnvStorePath(domain, appDir);
  struct stat st{};
  // lstat counts any entry as present, even a dangling link, and a present copy is left alone.
  // Only ENOENT leads on to copying; another error is reported, not taken for absence.
  if (::lstat(stored.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return fail(fileError("stat", stored, errno));
  ConfinedDir app = QM_TRY(openSiteDir(appDir));
  // Missing, or a link (never followed): the release starts without it.
  Result<UniqueFd> file = app.openFile(kDeployEnvFileName, O_RDONLY | O_NONBLOCK);
  if (!file) return {};
  // The open descriptor is checked, not the name, so the file examined is the one read below even
  // if the name is swapped meanwhile. O_NONBLOCK lets a FIFO open without waiting for a writer,
  // and the type check then turns it away.
  if (::fstat(file->get(), &st) != 0) return fail(fileError("stat", app.full(kDeployEnvFileName), errno));
  // A hard link could carry a file of someone else's into root's store.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return {};
  std::string text = QM_TRY(readFdText(file->get(), kDeployEnvLimit, app.full(kDeployEnvFileName)));
  QM_TRY(makeDirs(parentDir(std::string(kDeployEnvStoreDir)), 0755));
  QM_TRY(makeDirs(parentDir(stored), 0700));
  return writeFileAtomic(stored, text, {.mode = 0600, .uid = 0, .gid = 0});
}

// Values other than the start command go in as they are, and a line break in one would start a new
// directive. Run checkConfigValues over them first, as writeSiteDeployService does.
std::string deployServiceText(const DeployServiceSettings& s) {
  std::string t;
  t += "[Unit]\n";
  t += "Description=quillMere deployed app for " + s.domain + "\n";
  t += "After=network-online.target\n";
  t += "Wants=network-online.target\n";
  t += "\n";
  t += "[Service]\n";
  t += "Type=simple\n";
  t += "User=" + s.runUser + "\n";
  t += "Group=" + siteUserGroup(s.runUser) + "\n";
  t += "WorkingDirectory=" + s.appDir + "\n";
  t += "Environment=PORT=" + std::to_string(s.port) + "\n";
  t += "Environment=PUBLIC_ROOT=" + s.publicRoot + "\n";
  // The "-" lets the service start without the file. Where both set a variable, systemd prefers
  // the file, so the PORT line above counts only when the file lacks one.
  t += "EnvironmentFile=-" + deploymentEnvStorePath(s.domain, s.appDir) + "\n";
  // Quoting comes first, making the command one argument of -lc; the doubling then covers the
  // quoted text as a whole.
  t += "ExecStart=/bin/bash -lc " + systemdLiteral(shellQuote(s.startCommand)) + "\n";
  t += "Restart=always\n";
  t += "RestartSec=5\n";
  t += "NoNewPrivileges=true\n";
  t += "PrivateTmp=true\n";
  t += "\n";
  t += "[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

Status writeSiteDeployService(const DeployServiceSettings& s) {
  const std::string unit = managedRuntimeUnitName(s.domain);
  const std::string path = managedRuntimeUnitPath(s.domain);
  QM_TRY_CTX(checkConfigValues(path, {s.domain, s.appDir, s.publicRoot, s.startCommand, s.runUser,
                                      deploymentEnvStorePath(s.domain, s.appDir)}),
             "write deployed app service");
  QM_TRY_CTX(writeFileAtomic(path, deployServiceText(s), 0644),
             "write deployed app service");
  RunOutput reload = systemctlDaemonReload(seconds(20));
  if (reload.error) return failWrap("reload systemd", *reload.error);
  RunOutput enable = systemctlEnable(seconds(30), unit);
  if (enable.error) return fail(Error::wrapWithOutput("enable deployed app service", *enable.error, enable.output));
  // The reload has to come first, or systemd would still use the old unit. A start would do
  // nothing while the old release runs, hence restart. For Type=simple success does not mean the
  // app answers; healthCheckDeployedSite finds that out.
  RunOutput restart = systemctlRestart(seconds(30), unit);
  if (restart.error) {
    return fail(Error::wrapWithOutput("restart deployed app service", *restart.error, restart.output));
  }
  return {};
}

}  // namespace qm
