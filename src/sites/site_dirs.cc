/*
 * Splits a path into an anchor, opened by its full path, and a remainder that is opened or made
 * beneath it.
 */
#include "sites/site_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_write.h"
#include "base/path.h"
#include "core/site_identity.h"

namespace qm {

Result<ConfinedDir> openSiteDir(std::string_view dir, std::optional<mode_t> createMode) {
  std::string path = cleanPath(dir);
  std::string base(kSitesBaseDir);
  std::string anchor;
  if (path.starts_with(base + "/")) {
    std::string_view below = std::string_view(path).substr(base.size() + 1);
    // With the base /var/www/quillmere, the path /var/www/quillmere/a.com/public gives the anchor
    // /var/www/quillmere/a.com and the remainder public.
    anchor = base + "/" + std::string(below.substr(0, below.find('/')));
  } else {
    anchor = parentDir(path);
  }
  if (path == "/" || path == base) return fail("invalid site directory: " + std::string(dir));
  if (createMode) QM_TRY(makeDirs(anchor, anchor == path ? *createMode : 0755));
  ConfinedDir root = QM_TRY(ConfinedDir::open(anchor));
  if (anchor == path) return root;
  // Skips the slash after the anchor; the anchor / already ends in one, so /srv leaves srv, not
  // rv.
  std::string rel = path.substr(anchor.size() + (anchor == "/" ? 0 : 1));
  if (createMode) return root.makeDirs(rel, *createMode);
  return root.openDir(rel);
}

}  // namespace qm
