#include "sites/site_files.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "sites/site_identity.h"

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

// The elements of dir below root ("" when dir is root itself).
std::vector<std::string> elementsBelow(const std::string& dir, const std::string& root) {
  if (dir == root) return {};
  std::vector<std::string> out;
  for (std::string& e : splitOn(dir.substr(root.size() + 1), '/')) {
    if (!e.empty()) out.push_back(std::move(e));
  }
  return out;
}

// Opens the directory dir (resolved, inside the resolved public directory)
// element by element without following any link, so a link swapped in after
// the checks cannot redirect the change. With create, missing directories are
// made with mode 0755.
Result<int> openInside(const std::string& resolvedPublic, const std::string& dir, bool create,
                       std::string_view missingOp, const std::string& shownPath) {
  UniqueFd fd(::open(resolvedPublic.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT && create) {
      QM_TRY(makeDirs(resolvedPublic, 0755));
      fd.reset(::open(resolvedPublic.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (fd.get() < 0) return fail(fileError(missingOp, shownPath, errno));
  }
  std::string walked = resolvedPublic;
  for (const std::string& element : elementsBelow(dir, resolvedPublic)) {
    walked += "/" + element;
    int next = ::openat(fd.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd.get(), element.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail(fileError("mkdir", walked, errno));
      }
      next = ::openat(fd.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) ::fchmod(next, 0755);
    }
    if (next < 0) {
      if (errno == ELOOP) return fail(std::string(kTraversalBlocked));
      if (errno == ENOENT) return fail(fileError(missingOp, shownPath, ENOENT));
      return fail(fileError(create ? "mkdir" : missingOp, walked, errno));
    }
    fd.reset(next);
  }
  return fd.release();
}

// A path checked for confinement must be the path the system calls see: a
// NUL byte would cut it short there.
Result<std::string> confinedTarget(const std::string& publicDir, std::string_view relativePath) {
  std::string target = QM_TRY(scopedPathIn(publicDir, relativePath));
  if (target.find('\0') != std::string::npos) return fail(std::string(kTraversalBlocked));
  return target;
}

Result<std::string> payloadPublicDir(const CapabilityPayload& payload) {
  std::string domain = QM_TRY(normalizeDomain(payloadSiteDomain(payload)));
  return sitePublicDir(domain);
}

}  // namespace

Result<std::string> writeSiteFile(const std::string& publicDir, std::string_view relativePath,
                                  std::string_view content) {
  std::string target = QM_TRY(confinedTarget(publicDir, relativePath));
  if (content.size() > kFileEditLimit) return fail("file content exceeds 256KB edit limit");

  std::string resolvedPublic = QM_TRY(resolveExisting(publicDir));
  std::string destination = target;
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    Result<std::string> linked = realPath(target);
    if (!linked || !isWithin(*linked, resolvedPublic) || *linked == resolvedPublic) {
      return fail(std::string(kTraversalBlocked));
    }
    destination = *linked;
  }
  std::string parent = QM_TRY(resolveExisting(parentDir(destination)));
  if (!isWithin(parent, resolvedPublic)) return fail(std::string(kTraversalBlocked));

  UniqueFd dir(QM_TRY(openInside(resolvedPublic, parent, true, "open", destination)));
  QM_TRY(writeFileAtomicAt(dir.get(), baseName(destination), content, 0644, true, destination));
  return "wrote " + std::to_string(content.size()) + " bytes to " + target;
}

Result<std::string> deleteSiteFile(const std::string& publicDir, std::string_view relativePath) {
  std::string target = QM_TRY(confinedTarget(publicDir, relativePath));
  std::string resolvedPublic = QM_TRY(resolveExisting(publicDir));
  std::string parent = QM_TRY(resolveExisting(parentDir(target)));
  if (!isWithin(parent, resolvedPublic)) return fail(std::string(kTraversalBlocked));

  UniqueFd dir(QM_TRY(openInside(resolvedPublic, parent, false, "remove", target)));
  std::string name = baseName(target);
  // As for a plain remove: a file or link first, then an empty directory;
  // rmdir's error wins unless the target is not a directory.
  if (::unlinkat(dir.get(), name.c_str(), 0) == 0) return "deleted " + target;
  int unlinkErr = errno;
  if (::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) == 0) return "deleted " + target;
  int rmdirErr = errno;
  return fail(fileError("remove", target, rmdirErr != ENOTDIR ? rmdirErr : unlinkErr));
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
