/*
 * Puts starter content into a site without replacing what its owner put there. ensureStarterFiles
 * handles the index page in the public directory first, then an application file in the directory
 * above it for the runtimes that have one. An index that already exists goes through
 * refreshComingSoonRuntime, which rewrites it only while it is still recognised as a starter page.
 */
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include "base/atomic_file.h"
#include "base/confined_dir.h"
#include "base/file_write.h"
#include "base/path.h"
#include "sites/managed_runtime.h"
#include "sites/runtime_names.h"
#include "sites/site_dirs.h"
#include "core/site_identity.h"
#include "sites/starter_pages.h"

namespace qm {
namespace {

// A page larger than this was not written by the agent; it is not read whole.
constexpr std::size_t kStarterPageReadLimit = 4 * 1024 * 1024;

enum class Entry { kMissing, kRegular, kOther, kUnknown };

// A failed lstat is kept apart from a missing entry, because callers create a file only on
// kMissing. A link is kOther even when it leads to a regular file.
Entry lookupEntry(const ConfinedDir& dir, std::string_view name) {
  Result<std::optional<struct stat>> st = dir.lstat(name);
  if (!st) return Entry::kUnknown;
  if (!st->has_value()) return Entry::kMissing;
  return S_ISREG((*st)->st_mode) ? Entry::kRegular : Entry::kOther;
}

struct StarterFile {
  std::string_view name;
  std::string content;
  std::string_view errorPrefix;
};

// Returns false and leaves out untouched for runtimes without an application file, such as
// PHP-FPM, standalone and reverse proxy.
bool starterFileFor(std::string_view domain, std::string_view normalRuntime, StarterFile& out) {
  if (normalRuntime == kRuntimeDocker) {
    out = {kDockerStarterName, dockerStarterFile(), "write docker starter"};
  } else if (normalRuntime == kRuntimeNodejs) {
    out = {kNodeStarterName, nodeStarterServer(), "write node starter"};
  } else if (normalRuntime == kRuntimeGunicorn) {
    out = {kPythonStarterName, gunicornStarterApp(domain), "write gunicorn starter"};
  } else if (normalRuntime == kRuntimeFastapi) {
    out = {kPythonStarterName, fastapiStarterApp(domain), "write fastapi starter"};
  } else {
    return false;
  }
  return true;
}

}  // namespace

Status ensureStarterFiles(std::string_view domain, std::string_view normalRuntime, std::string_view publicDir) {
  std::string publicRoot = cleanPath(publicDir);
  ConfinedDir pub = QM_TRY_CTX(openSiteDir(publicRoot, 0755), "create public root");

  switch (lookupEntry(pub, "index.html")) {
    case Entry::kMissing:
      QM_TRY_CTX(writeFileAt(pub, "index.html", comingSoonHTML(domain, normalRuntime), {.mode = 0644}),
                 "write starter index");
      break;
    case Entry::kRegular:
    // Links and directories may take this path too, since the refresh checks the type itself and
    // leaves them alone.
    case Entry::kOther:
      QM_TRY(refreshComingSoonRuntime(domain, normalRuntime, publicRoot));
      break;
    case Entry::kUnknown:
      break;
  }

  StarterFile starter;
  if (!starterFileFor(domain, normalRuntime, starter)) return {};
  // Opened without a create mode: making the public directory above has already made its parent.
  ConfinedDir root = QM_TRY_CTX(openSiteDir(parentDir(publicRoot)), starter.errorPrefix);
  // An entry of any type, or one whose state is unknown, stays as it is, so repeated calls keep an
  // edited application file.
  if (lookupEntry(root, starter.name) != Entry::kMissing) return {};
  QM_TRY_CTX(writeFileAt(root, starter.name, starter.content, {.mode = 0644}), starter.errorPrefix);
  return {};
}

Status refreshComingSoonRuntime(std::string_view domain, std::string_view runtime, std::string_view publicDir) {
  Result<ConfinedDir> opened = openSiteDir(publicDir);
  if (!opened) {
    // Without a public directory there is no page to refresh, which counts as success.
    if (opened.error().sysErrno() == ENOENT) return {};
    return failWrap("read starter index", opened.error());
  }
  const ConfinedDir& pub = *opened;
  std::optional<struct stat> st = QM_TRY_CTX(pub.lstat("index.html"), "read starter index");
  // Links, directories and huge files are the owner's business: never followed or rewritten.
  if (!st || !S_ISREG(st->st_mode) || static_cast<std::size_t>(st->st_size) > kStarterPageReadLimit) return {};
  Result<std::string> content = readConfinedFile(pub, "index.html", kStarterPageReadLimit);
  if (!content) {
    int err = content.error().sysErrno();
    // The page can change between the lstat and this read: grown past the limit, swapped for a
    // link or removed. Each is treated as the check above would have treated it.
    if (err == EFBIG || err == ELOOP || err == ENOENT) return {};
    return failWrap("read starter index", content.error());
  }
  if (!isQuillMereStarterPage(*content)) return {};
  QM_TRY_CTX(writeFileAt(pub, "index.html", comingSoonHTML(domain, runtime), {.mode = 0644, .keepExisting = true}),
             "refresh starter runtime");
  return {};
}

}  // namespace qm
