#include "accounts/site_private_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file_write.h"

namespace qm {

Status ensureSitePrivateDir(const ConfinedDir& siteRoot, std::string_view name, uid_t owner) {
  // A link in its place is refused; the changes go through the directory's
  // own descriptor.
  ConfinedDir dir = QM_TRY(siteRoot.makeDirs(name, 0700));
  if (::fchown(dir.fd(), owner, static_cast<gid_t>(-1)) != 0) {
    return fail(fileError("chown", siteRoot.full(name), errno));
  }
  if (::fchmod(dir.fd(), 0700) != 0) return fail(fileError("chmod", siteRoot.full(name), errno));
  return {};
}

}  // namespace qm
