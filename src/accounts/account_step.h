// The account step shared by the locked runtime user and the SSH user: both
// site groups exist, and the site user exists with the site root as home and
// the given primary group and shell. The two callers differ only in group,
// shell and the texts of their failures.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm {

inline constexpr std::string_view kSiteShellGroup = "quillmere-sites";
inline constexpr std::string_view kSiteSftpGroup = "quillmere-sftp";
inline constexpr std::string_view kNoLoginShell = "/usr/sbin/nologin";
inline constexpr std::string_view kSiteLoginShell = "/bin/bash";
// nginx's group: it reads the public trees; no tenant process ever holds it.
inline constexpr std::string_view kWebServerGroup = "www-data";

struct AccountProfile {
  std::string group;
  std::string shell;
  // Prefixes of the failures of the two groupadd runs, useradd and usermod.
  std::string firstGroupFailure;
  std::string secondGroupFailure;
  std::string createFailure;
  std::string updateFailure;
};

AccountProfile runtimeAccountProfile();
AccountProfile sshAccountProfile(bool shellMode);

// The home directory of an existing account, nothing when there is none.
using AccountHomeLookup = std::function<Result<std::optional<std::string>>(const std::string& user)>;
Result<std::optional<std::string>> systemAccountHome(const std::string& user);

// Two domains can give one site user ("a-b.com" and "a.b.com"). An account
// whose home is the root of another site belongs to that site and is refused
// ("site user qm_a_b_com already belongs to site a-b.com"); an account at
// this site root or without a site root for a home is left to the step.
Status checkSiteUserHolder(const std::string& user, const std::string& home,
                           const AccountHomeLookup& lookup = systemAccountHome);

// Whether user is a supplementary member of group.
bool memberOfGroup(const std::string& user, std::string_view group);

// Every account in the account database whose home is this directory, in
// the database's order.
Result<std::vector<std::string>> accountsWithHome(const std::string& home,
                                                  const std::string& passwdFile = "/etc/passwd");

// The site user's own group (of the same name): the group of its PHP pool,
// its units and its builds.
std::string siteUserGroup(std::string_view user);

// Tenant code runs with the site user's own group, never the web server's:
// the group is made when missing, and a membership in www-data is dropped.
Status ensureSiteUserGroups(const std::string& user);

// The site directory name a path lies in (its first element below the sites
// base directory), nothing for a path elsewhere.
std::optional<std::string> siteOfPath(const std::string& path);

// True when the account exists and its home is the site root: only such an
// account may act for that site.
Result<bool> accountBelongsToSite(const std::string& user, const std::string& siteRoot,
                                  const AccountHomeLookup& lookup = systemAccountHome);

// The holder check first, before anything is changed, then groups and
// account, then the user's own group (a membership in www-data is dropped).
Status runSiteAccountStep(const std::string& user, const std::string& home, const AccountProfile& profile,
                          const AccountHomeLookup& lookup = systemAccountHome);

}  // namespace qm
