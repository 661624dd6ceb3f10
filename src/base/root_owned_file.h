// Opening a file that only root may have put there: the file and every
// directory above it must belong to root and be writable by no one else
// (a root-owned sticky directory such as /tmp excepted, as sshd's
// StrictModes treats it), and no element may be a symbolic link. The file is
// opened once; whoever reads it afterwards reads that descriptor, so a swap
// after the check changes nothing.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qm {

// Whether a directory with this owner and mode can be trusted: root's, and
// not writable by group or others unless it is sticky.
bool isTrustedDirectory(const struct stat& st);

// A regular file by absolute path. Refusals name the element at fault:
// "<path> is a symbolic link", "<path> is not owned by root",
// "<path> is writable by group or others", "<path> is not a regular file".
Result<UniqueFd> openRootOwnedFile(const std::string& path);

}  // namespace qm
