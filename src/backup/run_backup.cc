#include "backup/run_backup.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "backup/backup_rules.h"
#include "backup/google_drive.h"
#include "backup/retention.h"
#include "base/file_write.h"
#include "base/human_bytes.h"
#include "base/path.h"
#include "core/agent_config.h"
#include "host/runner.h"
#include "core/site.h"
#include "core/site_identity.h"

namespace qm {
namespace {

constexpr std::string_view kFallbackSource = "/etc/quillmere";
constexpr auto kTarLimit = std::chrono::minutes(30);

// What the archive is made of, and what its name and output say about it.
struct BackupSource {
  std::string path;
  std::string label;
  // Arguments that keep names out of the archive.
  std::vector<std::string> excluded;
  // A line for the output, after the first.
  std::string note;
};

Result<BackupSource> siteSource(const std::string& domain) {
  std::string root = siteRoot(domain);
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("site " + domain + " has no site root at " + root + ": nothing to back up");
  }
  return BackupSource{.path = root, .label = domain};
}

// The agent's own token and release key never go into an archive that may
// travel to a Drive or be handed to anyone.
BackupSource fallbackSource(const std::string& label) {
  (void)makeDirs(std::string(kFallbackSource), 0750);
  BackupSource source{.path = std::string(kFallbackSource), .label = label};
  const std::string top = baseName(kFallbackSource);
  std::string left;
  source.excluded = {"--anchored", "--no-wildcards"};
  for (std::string_view file : {std::string_view("agent.env"), std::string_view(kDefaultReleasePublicKeyFile)}) {
    const std::string name = baseName(file);
    source.excluded.push_back("--exclude=" + top + "/" + name);
    left += (left.empty() ? "" : " and ") + name;
  }
  source.note = "no " + std::string(kWebTree) + " on this server: the archive holds " + std::string(kFallbackSource) +
                " without " + left;
  return source;
}

// A site backup archives the site the payload names (domain, else hostname,
// else name) and nothing else: a typo or a removed site fails rather than
// archive something else. A server backup archives a named site's root,
// else the web tree, else the agent's configuration.
Result<BackupSource> chooseSource(const std::string& scope, const CapabilityPayload& payload) {
  if (scope == "site") return siteSource(QM_TRY(requestSite(payload)).domain);
  const std::string label = backupLabel(scope, payload);
  if (!payload.domain.empty()) {
    BackupSource source = QM_TRY(siteSource(QM_TRY(normalizeDomain(payload.domain))));
    source.label = label;
    return source;
  }
  struct stat st {};
  if (stat(std::string(kWebTree).c_str(), &st) == 0) return BackupSource{.path = std::string(kWebTree), .label = label};
  return fallbackSource(label);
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
Status writeArchive(const std::string& directory, const std::string& name, const BackupSource& source) {
  std::string archive = directory + "/" + name;
  std::string partial = directory + "/." + name + ".partial";
  std::vector<std::string> args = {"-czf", partial};
  args.insert(args.end(), source.excluded.begin(), source.excluded.end());
  args.insert(args.end(), {"-C", parentDir(source.path), baseName(source.path)});
  RunOutput run = runCommand(kTarLimit, "tar", args);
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
  BackupSource source = QM_TRY(chooseSource(scope, payload));
  QM_TRY_CTX(makeDirs(target.directory, 0750), "create backup target");

  const std::string& label = source.label;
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

  // The control plane reads the first line.
  const std::string note = source.note.empty() ? "" : "\n" + source.note;
  if (target.kind == BackupTargetKind::googleDrive) {
    std::string fileId = QM_TRY(uploadBackupToGoogleDrive(archive, payload.backupConfig));
    return head + " and uploaded it to Google Drive file " + fileId + note;
  }
  return head + "; local retention pruned " + std::to_string(pruned) + " older archives" + note;
}

}  // namespace qm
