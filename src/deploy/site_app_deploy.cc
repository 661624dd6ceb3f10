#include "deploy/site_app_deploy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "accounts/account_request.h"
#include "accounts/account_step.h"
#include "accounts/site_jail.h"
#include "accounts/site_owner.h"
#include "base/confined_dir.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/root_owned_file.h"
#include "base/shell_quote.h"
#include "base/text.h"
#include "deploy/app_detection.h"
#include "deploy/current_link.h"
#include "deploy/deploy_database.h"
#include "deploy/deploy_diagnostics.h"
#include "deploy/deploy_log.h"
#include "deploy/deploy_rules.h"
#include "deploy/deploy_service.h"
#include "deploy/health_check.h"
#include "host/archive_extract.h"
#include "host/file_reads.h"
#include "host/runner.h"
#include "host/user_ids.h"
#include "sites/backend_port.h"
#include "sites/nginx_site.h"
#include "sites/runtime_names.h"
#include "sites/site_dirs.h"
#include "core/site.h"
#include "core/site_identity.h"

namespace qm {
namespace {

using std::chrono::seconds;

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!trimSpace(v).empty()) return std::string(v);
  }
  return "";
}

// The run user's ids and www-data's group, for handing trees over: nginx
// reads them through the group, the run user's processes never hold it.
Result<ConfinedDir::TreeChange> runUserOwnership(const std::string& runUser) {
  ConfinedDir::TreeChange owner;
  owner.uid = QM_TRY(userIdOf(runUser));
  owner.gid = QM_TRY(groupIdOf(std::string(kWebServerGroup)));
  return owner;
}

ConfinedDir::TreeChange treeMode() {
  ConfinedDir::TreeChange mode;
  mode.modeFor = publicTreeMode;
  return mode;
}

// The metadata tree as the web server reads it, but every release's
// environment file stays readable by its run user alone.
ConfinedDir::TreeChange metadataMode() {
  ConfinedDir::TreeChange mode = treeMode();
  mode.ownerOnly = [](std::string_view name) { return name == kDeployEnvFileName; };
  return mode;
}

}  // namespace

Status prepareDeployBuildCache(const std::string& siteRoot, const std::string& cacheDir, const std::string& runUser) {
  if (!isWithinPath(siteRoot, cacheDir) || cleanAnyPath(cacheDir) == cleanAnyPath(siteRoot)) {
    return fail("invalid npm cache directory");
  }
  const std::string rel = cleanAnyPath(cacheDir).substr(cleanAnyPath(siteRoot).size() + 1);
  ConfinedDir root = QM_TRY_CTX(openSiteDir(siteRoot), "create npm cache directory");
  QM_TRY_CTX(root.makeDirs(rel, 0750), "create npm cache directory");
  ConfinedDir::TreeChange owner = QM_TRY_CTX(runUserOwnership(runUser), "set npm cache ownership");
  QM_TRY_CTX(root.changeTree(rel, owner), "set npm cache ownership");
  QM_TRY_CTX(root.changeTree(rel, treeMode()), "set npm cache permissions");
  return {};
}

Result<std::string> capabilitySiteAppDeploy(CapabilityPayload payload) {
  // 1-4: the site and the archive.
  const Site site = QM_TRY(requestSite(payload));
  const std::string& domain = site.domain;
  const std::string archive = QM_TRY(validateDeploymentArchivePath(payload.archivePath));
  // Upload directories can lie in /tmp, where anyone may have made them: the
  // archive counts only when root alone could have put it there, and it is
  // opened once, so what was hashed is what gets extracted.
  UniqueFd archiveFd = QM_TRY_CTX(openRootOwnedFile(archive), "deployment archive unavailable");
  if (std::string expected(trimSpace(payload.archiveSha256)); !expected.empty()) {
    std::string actual = QM_TRY_CTX(fileSHA256Hex(archiveFd.get(), archive), "hash deployment archive");
    if (!equalFold(actual, expected)) return fail("deployment archive checksum mismatch");
    if (::lseek(archiveFd.get(), 0, SEEK_SET) != 0) {
      return failWrap("hash deployment archive", fileError("seek", archive, errno));
    }
  }

  // 5-6: runtime, site root and the user the release runs as.
  const std::string runtime = normalizeRuntimeTemplate(firstNonEmpty({payload.runtime, kRuntimeNodejs}));
  const std::string& root = site.root;
  // Only an account of this site builds and runs it; a missing one is made
  // as create_site makes it.
  const std::string account = QM_TRY(siteAccountForRequest(site, accountRequestOf(payload)));
  const std::string runUser = QM_TRY(ensureSiteAccount(site, account));
  QM_TRY(repairSiteSSHDeploymentEnvironment(root, runUser));

  // 7-10: a fresh release directory; the live one is remembered first.
  const std::string releaseId = deploymentReleaseId(payload.deploymentId, std::time(nullptr));
  const std::string deployments = deploymentsDir(root);
  const std::string releaseDir = cleanAnyPath(deployments + "/" + releaseId);
  const std::string previousAppDir = liveAppDir(domain);
  // Only a directory right inside the deployments directory: "." would
  // clear every release.
  if (!isWithinPath(deployments, releaseDir) || parentDir(releaseDir) != deployments) {
    return fail("invalid deployment id");
  }
  ConfinedDir releases = QM_TRY_CTX(openSiteDir(deployments, 0750), "create deployment directory");
  QM_TRY_CTX(releases.removeTree(releaseId), "clear previous deployment directory");
  ConfinedDir release = QM_TRY_CTX(releases.makeDirs(releaseId, 0750), "create deployment directory");

  // 11-12: unpack and find the application.
  QM_TRY_CTX(extractTarGzSafe(std::move(archiveFd), archive, release), "extract deployment archive");
  const std::string appRel = detectDeployAppDir(release);
  if (!appRel.empty() && !isSafeAppDirName(appRel)) {
    return fail("deployment app directory name is not safe (letters, digits, '.', '_' and '-' only): " + appRel);
  }
  const std::string appDir = appRel.empty() ? releaseDir : releaseDir + "/" + appRel;

  // 13: the metadata tree belongs to the run user from here on.
  {
    ConfinedDir site = QM_TRY_CTX(openSiteDir(root), "set deployment ownership");
    ConfinedDir::TreeChange owner = QM_TRY_CTX(runUserOwnership(runUser), "set deployment ownership");
    QM_TRY_CTX(site.changeTree(".quillmere", owner), "set deployment ownership");
    QM_TRY_CTX(site.changeTree(".quillmere", metadataMode()), "set deployment permissions");
  }

  // 14-16: port and environment.
  const int port = QM_TRY(assignSiteBackendPort(domain)).port;
  std::map<std::string, std::string> env = payload.env;
  std::string databaseNote;
  if (!trimSpace(payload.engine).empty()) {
    DeployDatabase database = QM_TRY(createDeployDatabase(domain, payload.engine));
    for (auto& [name, value] : database.env) env[name] = value;
    databaseNote = "\n" + database.summary;
  }
  QM_TRY(writeDeploymentEnv(domain, appDir, env, port));

  // 17: the build, as the run user.
  {
    ConfinedDir app = QM_TRY_CTX(openSiteDir(appDir), "open app directory");
    std::string buildCommand(trimSpace(payload.buildCommand));
    if (buildCommand.empty()) buildCommand = defaultDeployBuildCommand(app);
    if (!buildCommand.empty()) {
      const std::string cache = root + "/.npm";
      QM_TRY(prepareDeployBuildCache(root, cache, runUser));
      const std::string shell = "cd " + shellQuote(appDir) + " && export HOME=" + shellQuote(root) +
                                " npm_config_cache=" + shellQuote(cache) + " NPM_CONFIG_CACHE=" + shellQuote(cache) +
                                " && " + buildCommand;
      RunOutput build = runCommand(seconds(1200), "sudo",
                                   {"-n", "-u", runUser, "-g", siteUserGroup(runUser), "bash", "-lc", shell});
      appendDeployLog(appDir, "build", build.output);
      if (build.error) return fail(Error::wrapWithOutput("build failed", *build.error, build.output));
    }
  }

  // 18: what starts it and what nginx serves, looked at after the build
  // through a fresh descriptor: a release swapped for a link is refused.
  ConfinedDir app = QM_TRY_CTX(openSiteDir(appDir), "open app directory");
  const DeployRuntime started = resolveDeployRuntime(appDir, app, trimSpace(payload.startCommand));
  QM_TRY(validateDeployStartCommand(started.startCommand));

  // 19-21: the record first, so that one which cannot be written stops the
  // deployment before anything serves the new release; then the service and
  // nginx, and does it answer, as the run user? If not, the previous release
  // goes back, and the record says what it said before.
  QM_TRY_CTX(recordLiveRelease(domain, appDir), "record live release");
  auto switchAndCheck = [&]() -> Status {
    QM_TRY(writeSiteDeployService({.domain = domain,
                                   .appDir = appDir,
                                   .publicRoot = started.publicRoot,
                                   .port = port,
                                   .startCommand = started.startCommand,
                                   .runUser = runUser}));
    QM_TRY(writeNginxSite(domain, {domain}, started.publicRoot, false, port, runtime, ""));
    const uid_t runUid = QM_TRY_CTX(userIdOf(runUser), "deployment health check");
    const PortOwner owner{.accepts = [runUid](uid_t uid) { return uid == runUid; }, .name = runUser};
    if (auto healthy = healthCheckDeployedSite(runtime, port, started.publicRoot, payload.healthPath, owner);
        !healthy) {
      Error healthError = std::move(healthy).error();
      const std::string diagnostics = collectDeployDiagnostics(domain, appDir);
      if (!previousAppDir.empty()) (void)rollbackSiteDeployment(domain, previousAppDir, runtime, port, runUser);
      appendDeployLog(appDir, "health-check", healthError.message() + "\n\n" + diagnostics);
      return fail(Error::wrapWithOutput(
          "deployment health check failed and previous release was restored when available", std::move(healthError),
          "\n" + diagnostics));
    }
    return {};
  };
  if (Status switched = switchAndCheck(); !switched) {
    Error error = std::move(switched).error();
    if (Status restored = restoreLiveRelease(domain, previousAppDir); !restored) {
      return fail(Error(error.message() + "\nrestore live release record: " + restored.error().message()));
    }
    return fail(std::move(error));
  }

  // 22-24: the release is live.
  (void)pointCurrentAt(root, appDir);
  appendDeployLog(appDir, "completed",
                  "runtime=" + runtime + " port=" + std::to_string(port) + " publicRoot=" + started.publicRoot);
  return "deployed " + domain + " from " + baseName(archive) + ", built in " + appDir + ", started runtime " +
         runtime + " on port " + std::to_string(port) + databaseNote + "; deploy log: " + appDir + "/" +
         std::string(kDeployLogName);
}

}  // namespace qm
