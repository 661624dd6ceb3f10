#include "backup/run_backup.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "backup/backup_rules.h"
#include "backup/google_drive.h"
#include "backup/retention.h"
#include "base/file_write.h"
#include "base/human_bytes.h"
#include "base/path.h"
#include "host/runner.h"
#include "core/site_identity.h"

namespace qm {
namespace {

constexpr std::string_view kFallbackSource = "/etc/quillmere";
constexpr auto kTarLimit = std::chrono::minutes(30);

// A named site is archived only from its own root: a typo or a removed
// site fails rather than archive something else (the agent's own
// configuration holds every site's credentials). The configuration stands
// in only for a server backup on a host without a web tree.
Result<std::string> chooseSource(const CapabilityPayload& payload) {
  if (!payload.domain.empty()) {
    std::string domain = QM_TRY(normalizeDomain(payload.domain));
    std::string root = siteRoot(domain);
    struct stat st {};
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail("site " + domain + " has no site root at " + root + ": nothing to back up");
    }
    return root;
  }
  std::string source = "/var/www";
  struct stat st {};
  if (stat(source.c_str(), &st) == 0) return source;
  (void)makeDirs(std::string(kFallbackSource), 0750);
  return std::string(kFallbackSource);
}

// A tar that failed on a full disk says so through gzip or tar itself; a
// file system with no block left for us tells the same when the text is cut.
bool diskFull(const std::string& directory, const RunOutput& run) {
  if (run.output.find("No space left on device") != std::string::npos) return true;
  struct statvfs vfs {};
  return statvfs(directory.c_str(), &vfs) == 0 && vfs.f_bavail == 0;
}

// tar writes beside the archive under a hidden name retention never
// matches; only a finished archive gets its real name, so a failed, killed
// or cut-short tar never leaves something that counts as a good backup.
Status writeArchive(const std::string& directory, const std::string& name, const std::string& source) {
  std::string archive = directory + "/" + name;
  std::string partial = directory + "/." + name + ".partial";
  RunOutput run = runCommand(kTarLimit, "tar", {"-czf", partial, "-C", parentDir(source), baseName(source)});
  if (!run.ok()) {
    bool full = diskFull(directory, run);
    unlink(partial.c_str());
    if (full) return fail(Error::wrap("backup disk is full in " + directory, std::move(*run.error)));
    return fail(std::move(*run.error));
  }
  if (rename(partial.c_str(), archive.c_str()) != 0) {
    int err = errno;
    unlink(partial.c_str());
    return fail(fileError("rename", partial, err));
  }
  return {};
}

}  // namespace

Result<std::string> capabilityRunBackup(std::string scope, CapabilityPayload payload) {
  auto start = std::chrono::steady_clock::now();

  BackupTarget target = QM_TRY(resolveBackupTarget(payload.storageTarget));
  std::string source = QM_TRY(chooseSource(payload));
  QM_TRY_CTX(makeDirs(target.directory, 0750), "create backup target");

  std::string label = backupLabel(scope, payload);
  std::string name = backupArchiveName(scope, label, static_cast<std::int64_t>(std::time(nullptr)));
  std::string archive = target.directory + "/" + name;

  QM_TRY(writeArchive(target.directory, name, source));

  std::int64_t size = 0;
  struct stat st {};
  if (stat(archive.c_str(), &st) == 0) size = st.st_size;

  int pruned = 0;
  if (target.kind == BackupTargetKind::local) {
    pruned = pruneLocalBackupRetention(target.directory, scope, label, kLocalBackupKeep);
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::string duration =
      backupDurationText(std::chrono::round<std::chrono::seconds>(elapsed).count());
  std::string head = "created " + scope + " backup archive " + archive + " (" + humanBytes(size) + ") in " + duration;

  if (target.kind == BackupTargetKind::googleDrive) {
    std::string fileId = QM_TRY(uploadBackupToGoogleDrive(archive, payload.backupConfig));
    return head + " and uploaded it to Google Drive file " + fileId;
  }
  return head + "; local retention pruned " + std::to_string(pruned) + " older archives";
}

}  // namespace qm
