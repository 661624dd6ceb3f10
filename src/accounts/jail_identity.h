// The two identity files inside a site jail: a password file and a group
// file that only give names to root and the site user, so that programs in
// the jail can print them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

std::string jailPasswdText(std::string_view user, std::string_view uid, std::string_view gid);
// The user's primary group is always called "quillmere-sites" inside the jail.
std::string jailGroupText(std::string_view user, std::string_view gid);

// Looks the user's ids up with "id" and rewrites etc/passwd and etc/group.
Status writeSiteJailIdentity(const std::string& jailRoot, const std::string& user);

}  // namespace qm
