/*
 * Keeps one small text record per site and turns it back into a directory path. Writing strips the
 * deployments prefix from an absolute path, checks the rest with liveReleaseName and replaces the
 * record atomically. Reading runs the same check and then opens the directory, so both ends accept
 * the same form. The link's text is read only when no record exists, and moving the link is a
 * separate call that leaves the record alone.
 */
#include "deploy/current_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/atomic_file.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "deploy/deploy_rules.h"
#include "sites/site_dirs.h"
#include "core/site_identity.h"

namespace qm {
namespace {

constexpr std::size_t kRecordLimit = 4096;

// The app directory when its text names one under the rule, else "".
std::string appDirFrom(const std::string& root, std::string_view relative) {
  std::optional<std::string> name = liveReleaseName(relative);
  if (!name) return "";
  std::string appDir = deploymentsDir(root) + "/" + *name;
  // Opening is only a test: the handle is dropped at once and the path returned, so a release
  // removed since it was recorded gives "".
  if (!openSiteDir(appDir)) return "";
  return appDir;
}

// What the link says, read as text; the link is never followed.
std::string linkText(const std::string& root) {
  Result<ConfinedDir> metadata = openSiteDir(deployMetadataDir(root));
  if (!metadata) return "";
  char target[PATH_MAX];
  ssize_t n = ::readlinkat(metadata->fd(), "current", target, sizeof target);
  // readlinkat adds no terminator and cuts silently, so a count that fills the buffer may be a
  // shortened path and is taken as no link.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return "";
  return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

std::string deployMetadataDir(const std::string& siteRoot) { return siteRoot + "/.quillmere"; }
std::string deploymentsDir(const std::string& siteRoot) { return deployMetadataDir(siteRoot) + "/deployments"; }
std::string currentLinkPath(const std::string& siteRoot) { return deployMetadataDir(siteRoot) + "/current"; }

std::string liveReleaseRecordPath(std::string_view domain) {
  return std::string(kLiveReleaseDir) + "/" + safeFilePart(domain);
}

std::optional<std::string> liveReleaseName(std::string_view text) {
  std::string_view release = text;
  std::string_view app;
  // "rel-1/web" splits at the first slash; "rel-1/web/x" fails because the app part "web/x" still
  // holds a slash, and "rel-1/" because its app part is empty.
  if (std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    release = text.substr(0, slash);
    app = text.substr(slash + 1);
    if (!isSafeAppDirName(app)) return std::nullopt;
  }
  if (release.empty() || safeFilePart(release) != release) return std::nullopt;
  return std::string(text);
}

std::string liveAppDir(std::string_view domain) {
  const std::string root = siteRoot(domain);
  Result<std::string> record = readFileText(liveReleaseRecordPath(domain), kRecordLimit, true);
  if (record) return appDirFrom(root, trimSpace(*record));
  // Only a missing record lets the link speak; any other read error gives "".
  if (record.error().sysErrno() != ENOENT) return "";
  // Deployed before the record: the link's text counts only when it names a
  // release the same way, so a planted name cannot reach a unit file.
  // The agent writes it absolute; a relative one starts in .quillmere.
  std::string target = linkText(root);
  for (const std::string& prefix : {deploymentsDir(root) + "/", std::string("deployments/")}) {
    if (target.starts_with(prefix)) return appDirFrom(root, std::string_view(target).substr(prefix.size()));
  }
  return "";
}

Status recordLiveRelease(std::string_view domain, const std::string& appDir) {
  const std::string prefix = deploymentsDir(siteRoot(domain)) + "/";
  std::optional<std::string> name;
  if (appDir.starts_with(prefix)) name = liveReleaseName(std::string_view(appDir).substr(prefix.size()));
  if (!name) return fail("not a release of " + std::string(domain) + ": " + appDir);
  // Two calls, since the parent gets 0755 and the record directory itself 0700.
  QM_TRY(makeDirs(parentDir(std::string(kLiveReleaseDir)), 0755));
  QM_TRY(makeDirs(std::string(kLiveReleaseDir), 0700));
  return writeFileAtomic(liveReleaseRecordPath(domain), *name + "\n", {.mode = 0600, .uid = 0, .gid = 0});
}

Status restoreLiveRelease(std::string_view domain, const std::string& previousAppDir) {
  if (!previousAppDir.empty()) return recordLiveRelease(domain, previousAppDir);
  const std::string path = liveReleaseRecordPath(domain);
  // A record already gone counts as removed. From then on liveAppDir goes by the link's text.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(fileError("remove", path, errno));
  return {};
}

Status pointCurrentAt(const std::string& siteRoot, const std::string& appDir) {
  ConfinedDir metadata = QM_TRY(openSiteDir(deployMetadataDir(siteRoot)));
  return metadata.replaceSymlink("current", appDir);
}

}  // namespace qm
