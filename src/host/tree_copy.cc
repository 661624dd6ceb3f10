#include "host/tree_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "base/file_write.h"
#include "base/path.h"
#include "base/unique_fd.h"
#include "host/free_space.h"
#include "host/service_notify.h"

namespace qm {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr int kMaxDepth = 256;

std::string joinRel(std::string_view base, std::string_view name) {
  std::string b = cleanAnyPath(base);
  if (b == "." || b.empty()) return std::string(name);
  return b + "/" + std::string(name);
}

// Copies an open regular file of size bytes to destRel beneath
// destinationDir, never taking the file system below the free-space floor.
Status copyOpenFile(int source, std::uint64_t size, const std::string& sourceShown, const ConfinedDir& destinationDir,
                    std::string_view destRel, mode_t mode) {
  std::string parent = parentDir(cleanAnyPath(destRel));
  ConfinedDir dir = QM_TRY(destinationDir.makeDirs(parent == "." ? "" : parent, 0750));
  std::string shown = destinationDir.full(destRel);
  const std::string what = "copy " + shown;
  QM_TRY(checkFreeSpace(dir.fd(), what, shown, size));
  // O_NONBLOCK: a pipe planted under the name must not hang the agent.
  UniqueFd out = QM_TRY(dir.openFile(baseName(cleanAnyPath(destRel)), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, mode));
  struct stat st {};
  if (::fstat(out.get(), &st) != 0) return fail(fileError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("copy to " + shown + ": not a regular file", EEXIST));
  // Truncation keeps an existing file's mode: its permission bits may stay,
  // a set-id bit may not.
  if ((st.st_mode & 07000) != 0 && ::fchmod(out.get(), st.st_mode & 0777) != 0) {
    return fail(fileError("chmod", shown, errno));
  }

  std::vector<char> buf(kBufferSize);
  std::uint64_t written = 0;
  std::uint64_t sinceCheck = 0;
  for (;;) {
    ssize_t n = ::read(source, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("read", sourceShown, errno));
    }
    if (n == 0) break;
    watchdogProgress();
    written += static_cast<std::uint64_t>(n);
    sinceCheck += static_cast<std::uint64_t>(n);
    if (sinceCheck >= kFreeSpaceRecheck) {
      sinceCheck = 0;
      QM_TRY(checkFreeSpace(out.get(), what, shown, size > written ? size - written : 0));
    }
    const char* data = buf.data();
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out.get(), data, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(fileError("write", shown, errno));
      }
      data += w;
      left -= static_cast<std::size_t>(w);
    }
  }
  return {};
}

// Opens a regular file beneath dir without following a link; pipes and
// devices are refused before anything reads them, and so is a file with a
// second name, which whoever writes the source tree could have given to a
// file that is not theirs.
Result<UniqueFd> openRegular(const ConfinedDir& dir, std::string_view rel, struct stat* st) {
  UniqueFd fd = QM_TRY(dir.openFile(rel, O_RDONLY | O_NONBLOCK));
  if (::fstat(fd.get(), st) != 0) return fail(fileError("stat", dir.full(rel), errno));
  if (!S_ISREG(st->st_mode)) return fail(Error("copy " + dir.full(rel) + ": not a regular file", EINVAL));
  if (st->st_nlink > 1) return fail(Error("copy " + dir.full(rel) + ": has more than one hard link", EMLINK));
  return fd;
}

Status copyDirContents(const ConfinedDir& source, const ConfinedDir& destinationBase, const std::string& destRel,
                       int depth) {
  if (depth >= kMaxDepth) return fail(Error("copy " + source.path() + ": directory tree too deep", ELOOP));
  std::vector<ConfinedDir::Entry> entries = QM_TRY(source.list(""));
  // Names come from a directory listing: no "/" and no "..", so a target
  // cannot leave destRel, and makeDirs/openFile refuse a link on the way.
  for (const ConfinedDir::Entry& entry : entries) {
    std::string target = joinRel(destRel, entry.name);
    if (entry.type == S_IFDIR) {
      ConfinedDir sub = QM_TRY(source.openDir(entry.name));
      struct stat st {};
      if (::fstat(sub.fd(), &st) != 0) return fail(fileError("stat", sub.path(), errno));
      QM_TRY(destinationBase.makeDirs(target, st.st_mode & 0755));
      QM_TRY(copyDirContents(sub, destinationBase, target, depth + 1));
    } else if (entry.type == S_IFREG) {
      struct stat st {};
      Result<UniqueFd> in = openRegular(source, entry.name, &st);
      // A hard-linked file is left out like a link.
      if (!in && in.error().sysErrno() == EMLINK) continue;
      if (!in) return fail(in.error());
      QM_TRY(copyOpenFile(in->get(), static_cast<std::uint64_t>(st.st_size), source.full(entry.name), destinationBase,
                          target, st.st_mode & 0644));
    }
    // Links, hard-linked files, devices, pipes and sockets are not copied.
  }
  return {};
}

}  // namespace

Status copyTree(const ConfinedDir& source, const ConfinedDir& destinationBase, std::string_view destRel) {
  return copyDirContents(source, destinationBase, cleanAnyPath(destRel), 0);
}

Status copyFile(const ConfinedDir& sourceDir, std::string_view sourceRel, const ConfinedDir& destinationDir,
                std::string_view destRel, mode_t mode) {
  struct stat st {};
  UniqueFd in = QM_TRY(openRegular(sourceDir, sourceRel, &st));
  return copyOpenFile(in.get(), static_cast<std::uint64_t>(st.st_size), sourceDir.full(sourceRel), destinationDir,
                      destRel, mode);
}

}  // namespace qm
