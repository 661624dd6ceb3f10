// Read-only walks of a tree that never follow a link: a size summary for
// reports and a search by file-name ending. Unreadable parts are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct TreeSummary {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// Everything that is not a directory counts as a file with its own size (a
// link's own size). A missing root gives {0, 0}; a file root {1, size}.
TreeSummary summarizeTree(const std::string& root);

// Full paths of the non-directories whose lower-cased path ends with the
// lower-cased suffix, depth first in name order; empty when root is not a
// directory.
std::vector<std::string> findFilesBySuffix(const std::string& root, std::string_view suffix);

}  // namespace qm
