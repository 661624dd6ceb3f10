/*
 * Refuses a write that would eat into a reserve scaled to the file system's size.
 */
#include "host/free_space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include "base/file_write.h"
#include "base/human_bytes.h"

namespace qm {

std::uint64_t extractionFreeSpaceFloor(std::uint64_t fileSystemBytes) {
  constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
  // The two limits meet at 20 GiB: a 10 GiB file system keeps 512 MiB, a 100 GiB one keeps 1 GiB.
  return std::min(kGiB, fileSystemBytes / 20);
}

Status checkFreeSpace(int fd, const std::string& what, const std::string& shown, std::uint64_t stillToWrite) {
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) return fail(fileError("statfs", shown, errno));
  std::uint64_t total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  std::uint64_t available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  std::uint64_t floor = extractionFreeSpaceFloor(total);
  // The first test guards the unsigned subtraction, which would otherwise wrap to a huge number.
  if (available < floor || available - floor < stillToWrite) {
    return fail(Error(what + ": not enough free space: writing it would leave less than " +
                          humanBytes(static_cast<std::int64_t>(floor)) + " free on the file system",
                      ENOSPC));
  }
  return {};
}

}  // namespace qm
