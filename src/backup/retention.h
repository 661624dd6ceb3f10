// Local retention: the newest archives of one scope and label are kept, the
// older ones deleted.
#pragma once

#include <string>
#include <string_view>

namespace qm {

inline constexpr int kLocalBackupKeep = 10;

// Deletes all but the keep newest regular files named
// scope-label-<digits>.tar.gz in directory; returns how many were deleted. Never fails: a listing or
// deletion that does not work counts as nothing deleted.
int pruneLocalBackupRetention(const std::string& directory, std::string_view scope, std::string_view label,
                              int keep);

}  // namespace qm
