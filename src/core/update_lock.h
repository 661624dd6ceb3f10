// One lock for every change of the installed agent: the self-update (the
// previous copy, the update marker, the new program) and the package's
// postinst (which installs the packaged agent and drops the marker) take it
// with flock, so neither sees the other half done.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qm {

// The postinst takes it with flock(1) from util-linux.
inline constexpr std::string_view kUpdateLockFile = "/run/lock/quillmere-agent-update.lock";

// An exclusive flock on path, waited for up to `wait`; released when the
// descriptor closes. /run/lock is writable by everyone: a file of that name
// that is not root's (or a link) is replaced before it is used.
Result<UniqueFd> takeUpdateLock(const std::string& path, std::chrono::milliseconds wait);

}  // namespace qm
