/*
 * Walks a directory tree by recursion, either adding up files and bytes or collecting paths by
 * suffix. Each level lists its directory and opens subdirectories through the parent's
 * ConfinedDir, not by full path. A directory that cannot be listed or opened is passed over, so
 * results may be partial without any sign of it.
 */
#include "host/tree_scan.h"

#include <sys/stat.h>

#include "base/confined_dir.h"
#include "base/path.h"
#include "base/text.h"

namespace qm {
namespace {

constexpr int kMaxDepth = 256;

void summarizeDir(const ConfinedDir& dir, TreeSummary& sum, int depth) {
  Result<std::vector<ConfinedDir::Entry>> entries = dir.list("");
  if (!entries) return;
  for (const ConfinedDir::Entry& entry : *entries) {
    if (entry.type == S_IFDIR) {
      // The root has depth 0, so directories down to depth 255 are read and those at 256 are
      // skipped. This bounds the recursion.
      if (depth + 1 >= kMaxDepth) continue;
      Result<ConfinedDir> sub = dir.openDir(entry.name);
      if (sub) summarizeDir(*sub, sum, depth + 1);
      continue;
    }
    Result<std::optional<struct stat>> st = dir.lstat(entry.name);
    if (!st || !st->has_value()) continue;
    sum.files += 1;
    sum.bytes += (*st)->st_size;
  }
}

void findIn(const ConfinedDir& dir, const std::string& shown, const std::string& suffix,
            std::vector<std::string>& out, int depth) {
  Result<std::vector<ConfinedDir::Entry>> entries = dir.list("");
  if (!entries) return;
  for (const ConfinedDir::Entry& entry : *entries) {
    std::string full = shown == "/" ? "/" + entry.name : shown + "/" + entry.name;
    if (entry.type == S_IFDIR) {
      if (depth + 1 >= kMaxDepth) continue;
      Result<ConfinedDir> sub = dir.openDir(entry.name);
      if (sub) findIn(*sub, full, suffix, out, depth + 1);
      continue;
    }
    // The suffix must arrive lower-cased, as findFilesBySuffix passes it. It is compared with the
    // full path, so it may contain a slash: "/b.txt" matches "/a/B.TXT".
    if (toLower(full).ends_with(suffix)) out.push_back(std::move(full));
  }
}

}  // namespace

TreeSummary summarizeTree(const std::string& root) {
  std::string clean = cleanAnyPath(root);
  struct stat st {};
  // lstat, so a root that is a link counts as one file.
  if (::lstat(clean.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) return {1, static_cast<std::int64_t>(st.st_size)};
  TreeSummary sum;
  Result<ConfinedDir> dir = ConfinedDir::open(clean);
  if (dir) summarizeDir(*dir, sum, 0);
  return sum;
}

std::vector<std::string> findFilesBySuffix(const std::string& root, std::string_view suffix) {
  std::vector<std::string> out;
  std::string clean = cleanAnyPath(root);
  Result<ConfinedDir> dir = ConfinedDir::open(clean);
  if (!dir) return out;
  findIn(*dir, clean, toLower(suffix), out, 0);
  return out;
}

}  // namespace qm
