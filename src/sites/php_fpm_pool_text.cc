#include <sys/stat.h>

#include <array>
#include <string>

#include "accounts/account_step.h"
#include "base/path.h"
#include "sites/php_fpm_pool.h"
#include "core/site_identity.h"
#include "sites/text_template.h"

namespace qm {
namespace {

constexpr std::array<std::string_view, 3> kPhpVersions = {"8.3", "8.2", "8.1"};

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
    "php_admin_value[open_basedir] = {}:/tmp\n"
    "php_admin_value[upload_tmp_dir] = /tmp\n"
    "php_admin_value[session.save_path] = /tmp\n"
    "chdir = {}\n";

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

std::string phpFpmPoolText(const PhpPoolSettings& settings) {
  std::string root = cleanPath(settings.documentRoot);
  return fillTemplate(kPoolFormat, {settings.poolName, settings.user, siteUserGroup(settings.user), settings.socket, parentDir(root), settings.documentRoot});
}

}  // namespace qm
