#include "sites/site_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "base/atomic_file.h"
#include "base/confined_dir.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "sites/site_dirs.h"
#include "core/site.h"
#include "core/site_identity.h"

namespace qm {
namespace {

constexpr std::string_view kTraversalBlocked = "path traversal blocked";

Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return fail(fileError("realpath", path, errno));
  return std::string(buf);
}

bool isWithin(const std::string& path, const std::string& dir) {
  return path == dir || path.starts_with(dir + "/");
}

// Links resolved in the longest existing leading part of path, the rest kept.
// A link that leads nowhere counts as leaving every directory.
Result<std::string> resolveExisting(const std::string& path) {
  Result<std::string> resolved = resolveExistingPrefix(path);
  if (!resolved) return fail(std::string(kTraversalBlocked));
  return resolved;
}

// A link on the way, or in the place of the public directory itself, is
// refused as leaving the site; other file-system errors are passed on.
Error confinementError(Error e) {
  if (e.sysErrno() == ELOOP || e.sysErrno() == EXDEV) return Error(std::string(kTraversalBlocked));
  return e;
}

template <class T>
Result<T> confined(Result<T> r) {
  if (!r) return fail(confinementError(std::move(r).error()));
  return r;
}

// The public directory, opened beneath its site root without following
// links, and its resolved path; the two must be the same directory, or a
// link changed while we looked.
struct OpenPublic {
  ConfinedDir dir;
  std::string resolved;
};

Result<OpenPublic> openPublic(const std::string& publicDir, bool create) {
  Result<ConfinedDir> dir = create ? openSiteDir(publicDir, 0755) : openSiteDir(publicDir);
  if (!dir) return fail(confinementError(dir.error()));
  std::string resolved = QM_TRY(resolveExisting(publicDir));
  struct stat opened{}, named{};
  if (::fstat(dir->fd(), &opened) != 0 || ::stat(resolved.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino) {
    return fail(std::string(kTraversalBlocked));
  }
  return OpenPublic{std::move(*dir), std::move(resolved)};
}

// dir relative to the resolved public directory ("" for itself).
std::string relativeTo(const std::string& dir, const std::string& resolvedPublic) {
  return dir == resolvedPublic ? "" : dir.substr(resolvedPublic.size() + 1);
}

// name in the resolved directory dir, relative to the resolved public directory.
std::string inside(const std::string& dir, const std::string& name, const std::string& resolvedPublic) {
  std::string rel = relativeTo(dir, resolvedPublic);
  return rel.empty() ? name : rel + "/" + name;
}

// The directory that holds path, links resolved; it must be inside.
Result<std::string> resolvedParentInside(const std::string& path, const std::string& resolvedPublic) {
  std::string parent = QM_TRY(resolveExisting(parentDir(path)));
  if (!isWithin(parent, resolvedPublic)) return fail(std::string(kTraversalBlocked));
  return parent;
}

// A path checked for confinement must be the path the system calls see: a
// NUL byte would cut it short there.
Result<std::string> confinedTarget(const std::string& publicDir, std::string_view relativePath) {
  std::string target = QM_TRY(scopedPathIn(publicDir, relativePath));
  if (target.find('\0') != std::string::npos) return fail(std::string(kTraversalBlocked));
  return target;
}

Result<std::string> payloadPublicDir(const CapabilityPayload& payload) {
  const Site site = QM_TRY(requestSite(payload));
  const std::string& domain = site.domain;
  return sitePublicDir(domain);
}

}  // namespace

Result<std::string> writeSiteFile(const std::string& publicDir, std::string_view relativePath,
                                  std::string_view content) {
  std::string target = QM_TRY(confinedTarget(publicDir, relativePath));
  if (content.size() > kFileEditLimit) return fail("file content exceeds 256KB edit limit");

  OpenPublic pub = QM_TRY(openPublic(publicDir, true));
  // Links inside the public directory are resolved by name, then every
  // directory is opened beneath it without following any link: a link
  // swapped in after the look is refused, never followed.
  std::string parent = QM_TRY(resolvedParentInside(target, pub.resolved));
  std::string name = baseName(target);
  std::optional<struct stat> st = QM_TRY(confined(pub.dir.lstat(inside(parent, name, pub.resolved))));
  // A link at the target is written through only when it leads to a place
  // inside the public directory; the file it names is then the one replaced.
  if (st && S_ISLNK(st->st_mode)) {
    Result<std::string> linked = realPath(target);
    if (!linked || !isWithin(*linked, pub.resolved) || *linked == pub.resolved) {
      return fail(std::string(kTraversalBlocked));
    }
    parent = QM_TRY(resolvedParentInside(*linked, pub.resolved));
    name = baseName(*linked);
  }
  ConfinedDir dir = QM_TRY(confined(pub.dir.makeDirs(relativeTo(parent, pub.resolved), 0755)));
  QM_TRY(writeFileAt(dir, name, content, {.mode = 0644, .keepExisting = true}));
  return "wrote " + std::to_string(content.size()) + " bytes to " + target;
}

Result<std::string> deleteSiteFile(const std::string& publicDir, std::string_view relativePath) {
  std::string target = QM_TRY(confinedTarget(publicDir, relativePath));
  OpenPublic pub = QM_TRY(openPublic(publicDir, false));
  std::string parent = QM_TRY(resolvedParentInside(target, pub.resolved));
  Status removed = pub.dir.remove(inside(parent, baseName(target), pub.resolved));
  if (!removed) {
    Error e = confinementError(removed.error());
    if (e.message() == kTraversalBlocked || e.sysErrno() == 0) return fail(e);
    return fail(fileError("remove", target, e.sysErrno()));
  }
  return "deleted " + target;
}

Result<std::string> capabilityFileWrite(CapabilityPayload payload) {
  std::string publicDir = QM_TRY(payloadPublicDir(payload));
  return writeSiteFile(publicDir, payload.path, payload.content);
}

Result<std::string> capabilityFileDelete(CapabilityPayload payload) {
  std::string publicDir = QM_TRY(payloadPublicDir(payload));
  return deleteSiteFile(publicDir, payload.path);
}

}  // namespace qm
