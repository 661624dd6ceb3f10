#include <sys/stat.h>

#include <array>
#include <string>

#include "accounts/account_step.h"
#include "accounts/site_private_dirs.h"
#include "base/path.h"
#include "sites/php_fpm_pool.h"
#include "core/site_identity.h"
#include "sites/text_template.h"

namespace qm {
namespace {

// Newest first: the first one installed serves every site.
constexpr std::array<std::string_view, 5> kPhpVersions = {"8.5", "8.4", "8.3", "8.2", "8.1"};

// Sessions, uploads and PHP's own temporary files stay in the site's private
// folders, never the shared /tmp, where every local user could list session
// ids. Debian's php.ini turns session clean-up off (its timer cleans only its
// own folder), so the pool has PHP clean its folder itself.

constexpr std::string_view kPoolFormat =
    "[{}]\n"
    "user = {}\n"
    "group = {}\n"
    "listen = {}\n"
    "listen.owner = www-data\n"
    "listen.group = www-data\n"
    "listen.mode = 0660\n"
    "pm = ondemand\n"
    "pm.max_children = 8\n"
    "pm.process_idle_timeout = 20s\n"
    "pm.max_requests = 500\n"
    "php_admin_value[open_basedir] = {}:{}:{}\n"
    "php_admin_value[upload_tmp_dir] = {}\n"
    "php_admin_value[session.save_path] = {}\n"
    "chdir = {}\n"
    "php_admin_value[sys_temp_dir] = {}\n"
    "php_admin_value[session.gc_probability] = 1\n"
    "php_admin_value[session.gc_divisor] = 100\n"
    "php_admin_value[session.gc_maxlifetime] = 1440\n";

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

PhpFpmDefaults phpFpmDefaultsIn(std::string_view phpConfigDir) {
  for (std::string_view version : kPhpVersions) {
    std::string poolDir = std::string(phpConfigDir) + "/" + std::string(version) + "/fpm/pool.d";
    if (isDirectory(poolDir)) {
      return {"/run/php/php" + std::string(version) + "-fpm.sock", poolDir, std::string(version)};
    }
  }
  return {};
}

PhpFpmDefaults phpFpmDefaults() { return phpFpmDefaultsIn(kPhpConfigDir); }

std::string sitePhpPoolName(std::string_view domain) { return "quillmere-" + safeFilePart(domain); }

std::string sitePhpSocket(std::string_view domain) { return "/run/php/" + sitePhpPoolName(domain) + ".sock"; }

std::string sitePhpSessionDir(std::string_view siteRoot) {
  return cleanPath(siteRoot) + "/" + std::string(kSiteSessionsDir);
}

std::string sitePhpTempDir(std::string_view siteRoot) { return cleanPath(siteRoot) + "/" + std::string(kSiteTmpDir); }

std::string phpFpmPoolText(const PhpPoolSettings& settings) {
  std::string root = cleanPath(settings.documentRoot);
  std::string sessions = sitePhpSessionDir(settings.siteRoot);
  std::string temporary = sitePhpTempDir(settings.siteRoot);
  return fillTemplate(kPoolFormat, {settings.poolName, settings.user, siteUserGroup(settings.user), settings.socket,
                                    parentDir(root), sessions, temporary, temporary, sessions, settings.documentRoot,
                                    temporary});
}

}  // namespace qm
