/*
 * Writes etc/passwd and etc/group inside a site jail from the ids that the id program reports on
 * the host. The two text builders have no side effects; writeSiteJailIdentity looks up both ids
 * before it opens the jail, so an unknown user leaves the jail as it was.
 */
#include "accounts/jail_identity.h"

#include <chrono>

#include "base/atomic_file.h"
#include "base/confined_dir.h"
#include "base/text.h"
#include "host/runner.h"

namespace qm {

using namespace std::chrono_literals;

std::string jailPasswdText(std::string_view user, std::string_view uid, std::string_view gid) {
  // For user qm_a_com with ids 1001 and 1002 the second line is "qm_a_com:x:1001:1002:quillMere
  // site user:/:/bin/bash".
  return "root:x:0:0:root:/root:/bin/bash\n" + std::string(user) + ":x:" + std::string(uid) + ":" + std::string(gid) +
         ":quillMere site user:/:/bin/bash\n";
}

std::string jailGroupText(std::string_view user, std::string_view gid) {
  return "root:x:0:\nquillmere-sites:x:" + std::string(gid) + ":" + std::string(user) + "\n";
}

Status writeSiteJailIdentity(const std::string& jailRoot, const std::string& user) {
  RunOutput uid = runCommand(10s, "id", {"-u", user});
  if (!uid.ok()) return failWrap("lookup site ssh uid", *uid.error);
  RunOutput gid = runCommand(10s, "id", {"-g", user});
  if (!gid.ok()) return failWrap("lookup site ssh gid", *gid.error);
  // id ends its output with a newline, which would break the record in two.
  std::string uidText(trimSpace(uid.output));
  std::string gidText(trimSpace(gid.output));

  ConfinedDir jail = QM_TRY_CTX(ConfinedDir::open(jailRoot), "create jail etc");
  ConfinedDir etc = QM_TRY_CTX(jail.makeDirs("etc", 0755), "create jail etc");
  QM_TRY_CTX(writeFileAt(etc, "passwd", jailPasswdText(user, uidText, gidText), {.mode = 0644}), "write jail passwd");
  QM_TRY_CTX(writeFileAt(etc, "group", jailGroupText(user, gidText), {.mode = 0644}), "write jail group");
  return {};
}

}  // namespace qm
