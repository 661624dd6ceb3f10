#include "cpanel/cpanel_files.h"

#include <sys/stat.h>

#include "base/confined_dir.h"
#include "host/tree_copy.h"
#include "host/user_ids.h"
#include "sites/site_dirs.h"
#include "core/site_identity.h"

namespace qm {
namespace {

constexpr int kMaxDepth = 128;

struct WebIds {
  std::optional<gid_t> gid;
};

// Ownership changes go through the public folder's descriptor, never a path
// the site user could swap for a link. Nothing is handed to www-data: the
// site account step that follows gives the whole tree, uploads included, to
// the site user, whose PHP writes the uploads.
// Nothing for others: the dumps that follow may take minutes, and a failed
// account step leaves the tree as it is here.
Status normalizeEntry(const ConfinedDir& pub, const std::string& rel, const std::string& name, bool isDir,
                      const WebIds& web) {
  if (isDir) return pub.chmod(rel, 0750);
  if (name == "wp-config.php" && web.gid) QM_TRY(pub.chown(rel, static_cast<uid_t>(-1), *web.gid));
  return pub.chmod(rel, 0640);
}

Status normalizeTree(const ConfinedDir& pub, const std::string& rel, const WebIds& web, int depth) {
  if (depth > kMaxDepth) return fail("permission pass: " + pub.full(rel) + ": tree too deep");
  auto entries = QM_TRY(pub.list(rel));
  for (const ConfinedDir::Entry& e : entries) {
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    if (S_ISDIR(e.type)) {
      QM_TRY(normalizeEntry(pub, child, e.name, true, web));
      QM_TRY(normalizeTree(pub, child, web, depth + 1));
    } else if (S_ISREG(e.type)) {
      QM_TRY(normalizeEntry(pub, child, e.name, false, web));
    }
  }
  return {};
}

Status normalizeWebRootPermissions(const ConfinedDir& siteRootDir) {
  ConfinedDir pub = QM_TRY(siteRootDir.openDir("public"));
  WebIds web;
  if (auto gid = groupIdOf("www-data")) web.gid = *gid;
  QM_TRY(siteRootDir.chmod("public", 0750));
  return normalizeTree(pub, "", web, 0);
}

}  // namespace

Status restoreCpanelFiles(const std::string& webRoot, std::string_view domain) {
  ConfinedDir root = QM_TRY(openSiteDir(siteRoot(domain), 0755));
  QM_TRY(root.removeTree("public"));
  // Root's own and closed to others before the first file arrives.
  QM_TRY(root.makeDirs("public", 0750));
  QM_TRY(root.chown("public", 0, 0));
  ConfinedDir source = QM_TRY(ConfinedDir::open(webRoot));
  QM_TRY(copyTree(source, root, "public"));
  return normalizeWebRootPermissions(root);
}

}  // namespace qm
