/*
 * Creates or updates the Linux account a site runs under, by running the system's group and user
 * tools and reading the account and group databases. runSiteAccountStep is the full path: the
 * holder check, the two shared groups, useradd or usermod, then the user's own group. An
 * AccountProfile carries the group, shell and failure texts for that run. The home directory ties
 * an account to a site, so paths are cleaned before they are compared.
 */
#include "accounts/account_step.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/file_write.h"
#include "base/path.h"
#include "host/runner.h"
#include "core/site_identity.h"

namespace qm {

using namespace std::chrono_literals;

AccountProfile runtimeAccountProfile() {
  return {std::string(kSiteSftpGroup), std::string(kNoLoginShell), "create site runtime group",
          "create site sftp group",    "create site runtime user", "update site runtime user"};
}

AccountProfile sshAccountProfile(bool shellMode) {
  return {std::string(shellMode ? kSiteShellGroup : kSiteSftpGroup),
          std::string(shellMode ? kSiteLoginShell : kNoLoginShell),
          "create site ssh group",
          "create site sftp group",
          "create site ssh user",
          "update site ssh user"};
}

Result<std::optional<std::string>> systemAccountHome(const std::string& user) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = 0;
  // The entry's strings live in buf, so a record too large for it gives ERANGE and a retry with
  // twice the room: 16384, 32768, up to 1048576 bytes. ERANGE at that last size leaves the loop
  // and is reported as a failure.
  while ((rc = ::getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return fail(Error("look up site user " + user + ": " + errnoText(rc), rc));
  if (found == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(entry.pw_dir ? entry.pw_dir : "");
}

std::optional<std::string> siteOfPath(const std::string& path) {
  if (path.empty() || !path.starts_with('/')) return std::nullopt;
  std::string clean = cleanPath(path);
  std::string base = std::string(kSitesBaseDir) + "/";
  if (!clean.starts_with(base)) return std::nullopt;
  // For a path a.com/public below the base, rest is "a.com/public" and the result "a.com"; with no
  // further slash find gives npos and the whole rest is taken.
  std::string rest = clean.substr(base.size());
  return rest.substr(0, rest.find('/'));
}

std::string siteUserGroup(std::string_view user) { return std::string(user); }

bool memberOfGroup(const std::string& user, std::string_view group) {
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buf(65536);
  if (::getgrnam_r(std::string(group).c_str(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (user == *member) return true;
  }
  return false;
}

Result<std::vector<std::string>> accountsWithHome(const std::string& home, const std::string& passwdFile) {
  // The account database itself, read whole: a site's accounts are the
  // ones whose home is its root, whatever their names.
  std::unique_ptr<FILE, decltype(&::fclose)> file(::fopen(passwdFile.c_str(), "re"), ::fclose);
  if (!file) return fail(fileError("open", passwdFile, errno));
  std::vector<std::string> users;
  const std::string want = cleanPath(home);
  // fgetpwent reuses its storage on the next call, so the name is copied out at once. Relative and
  // empty homes are skipped before cleaning.
  while (struct passwd* entry = ::fgetpwent(file.get())) {
    if (entry->pw_dir != nullptr && entry->pw_dir[0] == '/' && cleanPath(entry->pw_dir) == want) {
      users.emplace_back(entry->pw_name);
    }
  }
  return users;
}

Status ensureSiteUserGroups(const std::string& user) {
  RunOutput own = runAccountCommand(15s, "groupadd", {"-f", siteUserGroup(user)});
  if (!own.ok()) return failWrap("create site user group", *own.error);
  if (memberOfGroup(user, kWebServerGroup)) {
    RunOutput drop = runAccountCommand(20s, "gpasswd", {"-d", user, std::string(kWebServerGroup)});
    if (!drop.ok()) return fail(Error::wrapWithOutput("remove site user from www-data", *drop.error, drop.output));
  }
  return {};
}

Status checkSiteUserHolder(const std::string& user, const std::string& home, const AccountHomeLookup& lookup) {
  std::optional<std::string> existing = QM_TRY(lookup(user));
  if (!existing) return {};
  std::optional<std::string> holder = siteOfPath(*existing);
  // A home outside the sites base gives no holder and passes; so does one deeper in the same site,
  // since siteOfPath reduces both paths to the site's directory name.
  if (!holder || holder == siteOfPath(home)) return {};
  return fail("site user " + user + " already belongs to site " + *holder);
}

Status runSiteAccountStep(const std::string& user, const std::string& home, const AccountProfile& profile,
                          const AccountHomeLookup& lookup) {
  QM_TRY(checkSiteUserHolder(user, home, lookup));

  // "-f" makes an existing group a success; groups are never removed.
  RunOutput shellGroup = runAccountCommand(15s, "groupadd", {"-f", std::string(kSiteShellGroup)});
  if (!shellGroup.ok()) return failWrap(profile.firstGroupFailure, *shellGroup.error);
  RunOutput sftpGroup = runAccountCommand(15s, "groupadd", {"-f", std::string(kSiteSftpGroup)});
  if (!sftpGroup.ok()) return failWrap(profile.secondGroupFailure, *sftpGroup.error);

  bool exists = runCommand(10s, "id", {"-u", user}).ok();
  if (!exists) {
    // useradd's -g needs an existing group, which is why both groupadd runs come first.
    RunOutput add = runAccountCommand(
        30s, "useradd", {"--home-dir", home, "--shell", profile.shell, "--no-create-home", "-g", profile.group, user});
    if (!add.ok()) return fail(Error::wrapWithOutput(profile.createFailure, *add.error, add.output));
    return ensureSiteUserGroups(user);
  }
  // An existing account is brought to the same home, shell and primary group, so a switch between
  // profiles is a rerun of the step. With no move option, usermod leaves the old home's files
  // where they are.
  RunOutput mod =
      runAccountCommand(30s, "usermod", {"--home", home, "--shell", profile.shell, "-g", profile.group, user});
  if (!mod.ok()) return fail(Error::wrapWithOutput(profile.updateFailure, *mod.error, mod.output));
  return ensureSiteUserGroups(user);
}

Result<bool> accountBelongsToSite(const std::string& user, const std::string& siteRoot,
                                  const AccountHomeLookup& lookup) {
  std::optional<std::string> home = QM_TRY(lookup(user));
  // Stricter than the holder check: the home must be the site root itself, so a home in its public
  // subdirectory gives false. A missing account also gives false, while a failed lookup stays an
  // error.
  return home && cleanPath(*home) == cleanPath(siteRoot);
}

}  // namespace qm
