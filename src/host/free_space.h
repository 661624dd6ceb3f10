// The free space a root-side write into a site's file system must leave: a
// tenant's archive or tree (huge, or sparse and only huge once copied) must
// not fill the disk every site shares.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace qm {

// 1 GiB or 5 % of the file system's size, whichever is smaller.
std::uint64_t extractionFreeSpaceFloor(std::uint64_t fileSystemBytes);

// Fails (errno ENOSPC) when writing stillToWrite more bytes on fd's file
// system would leave less than the floor free. what names the step in the
// message ("extract <entry>", "copy <path>"), shown the file.
Status checkFreeSpace(int fd, const std::string& what, const std::string& shown, std::uint64_t stillToWrite);

// Declared sizes can lie and the disk fills from elsewhere too: writers
// check again after this many bytes.
inline constexpr std::uint64_t kFreeSpaceRecheck = 4 * 1024 * 1024;

}  // namespace qm
