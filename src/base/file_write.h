// Whole-file writes that never leave a half-written file behind: the content
// goes to a temporary file beside the target, is flushed to disk and renamed
// over it, so a reader (or a crash) sees the old file or the new one, never a
// truncated one. Also the directory and read helpers that go with them, with
// errors worded like "open /path: permission denied".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

// The platform's text for an errno value, lower-cased like "no such file or directory".
std::string errnoText(int err);
// "op path: text".
Error fileError(std::string_view op, std::string_view path, int err);

// Writes content to path with exactly this mode; the file belongs to the agent.
Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// Like writeFileAtomic, but an existing regular file keeps its owner, group
// and mode (readers such as mail daemons may depend on them); a new file gets mode.
Status writeFileKeepingAttributes(const std::string& path, std::string_view content, mode_t newFileMode);

// The same inside an already opened directory, so that no link on the way can
// redirect the write. shownPath names the file in error texts.
Status writeFileAtomicAt(int dirFd, std::string_view name, std::string_view content, mode_t mode,
                         bool keepExisting, std::string_view shownPath);

// Creates a directory and its missing parents; directories it creates get
// exactly this mode, existing ones are left as they are.
Status makeDirs(const std::string& path, mode_t mode);

// A whole regular file, at most limit bytes ("file too large" beyond). With
// noFollow a final symbolic link is refused instead of followed.
Result<std::string> readFileText(const std::string& path, std::size_t limit, bool noFollow = false);

}  // namespace qm
