#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "accounts/account_step.h"
#include "accounts/site_owner.h"
#include "accounts/site_private_dirs.h"
#include "base/atomic_file.h"
#include "base/file_write.h"
#include "base/text.h"
#include "host/runner.h"
#include "host/service_manager.h"
#include "host/user_ids.h"
#include "sites/config_values.h"
#include "sites/php_fpm_pool.h"
#include "sites/site_dirs.h"
#include "core/site_identity.h"

namespace qm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// PHP-FPM creates a pool's socket shortly after a reload; nginx must point at
// the site's own pool, never the shared default one, so wait for it a while.
constexpr auto kSocketWait = seconds(10);
constexpr auto kSocketPoll = milliseconds(100);

bool isSocket(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool waitForSocket(const std::string& socket) {
  auto deadline = std::chrono::steady_clock::now() + kSocketWait;
  while (!isSocket(socket)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kSocketPoll);
  }
  return true;
}

}  // namespace

Status ensureSitePHPFpmPool(std::string_view domain, std::string_view documentRoot) {
  PhpFpmDefaults defaults = phpFpmDefaults();
  if (defaults.version.empty()) return {};
  // The root goes into the pool file: it may not carry a line of its own.
  QM_TRY(checkConfigPath("document root", documentRoot));

  // The pool runs as the site that owns the document root (an added host
  // name serves its parent's files), never an account found by name alone.
  std::string user = QM_TRY(siteAccountOfDir(documentRoot));
  std::optional<std::string> site = siteOfPath(std::string(documentRoot));
  if (!site) return fail("directory " + std::string(documentRoot) + " lies in no site");
  std::string root = std::string(kSitesBaseDir) + "/" + *site;

  // The pool's folders exist, and are the site user's alone, before PHP is
  // told to use them.
  uid_t uid = QM_TRY_CTX(userIdOf(user), "create php session directory");
  ConfinedDir rootDir = QM_TRY_CTX(openSiteDir(root), "create php session directory");
  QM_TRY_CTX(ensureSitePrivateDir(rootDir, kSiteSessionsDir, uid), "create php session directory");
  QM_TRY_CTX(ensureSitePrivateDir(rootDir, kSiteTmpDir, uid), "create php temporary directory");

  std::string poolName = sitePhpPoolName(domain);
  std::string socket = sitePhpSocket(domain);
  std::string path = defaults.poolDir + "/" + poolName + ".conf";
  QM_TRY_CTX(checkConfigValues(path, {poolName, user, socket, documentRoot, root}), "write php-fpm pool");
  std::string text = phpFpmPoolText({poolName, user, socket, std::string(documentRoot), root});
  // The previous pool file goes back (or the new one away) after a failed
  // validation, so that a later reload of PHP-FPM cannot stumble over it.
  PreviousFile previous = QM_TRY_CTX(replaceKeepingPrevious(path, text, {.mode = 0644}), "write php-fpm pool");

  std::string program = "php-fpm" + defaults.version;
  if (binaryExists(program)) {
    RunOutput check = runCommand(seconds(20), program, {"-t"});
    if (!check.ok()) {
      (void)previous.restore();
      return fail(Error::wrapWithOutput("validate php-fpm pool", *check.error, check.output));
    }
  }
  previous.release();

  if (binaryExists("systemctl")) {
    std::string service = "php" + defaults.version + "-fpm";
    if (!systemctlReload(seconds(30), service).ok()) (void)systemctlRestart(seconds(30), service);
    if (!waitForSocket(socket)) {
      return fail("php-fpm pool socket " + socket + " did not appear after reloading " + service);
    }
  }
  return {};
}

std::string phpPoolDocumentRoot(std::string_view poolText) {
  for (const std::string& line : splitOn(poolText, '\n')) {
    if (line.starts_with("chdir = ")) return line.substr(8);
  }
  return "";
}

Status refreshSitePHPFpmPools(std::string_view site) {
  PhpFpmDefaults defaults = phpFpmDefaults();
  if (defaults.version.empty()) return {};
  constexpr std::string_view kPrefix = "quillmere-";
  constexpr std::string_view kSuffix = ".conf";
  std::vector<std::pair<std::string, std::string>> pools;
  {
    std::unique_ptr<DIR, decltype(&::closedir)> dir(::opendir(defaults.poolDir.c_str()), ::closedir);
    if (!dir) return {};
    while (struct dirent* e = ::readdir(dir.get())) {
      std::string_view file = e->d_name;
      if (!file.starts_with(kPrefix) || !file.ends_with(kSuffix)) continue;
      std::string domain(file.substr(kPrefix.size(), file.size() - kPrefix.size() - kSuffix.size()));
      if (!isCanonicalDomain(domain)) continue;
      Result<std::string> text = readFileText(defaults.poolDir + "/" + std::string(file), 64 * 1024, true);
      if (!text) continue;
      std::string root = phpPoolDocumentRoot(*text);
      if (!root.empty() && siteOfPath(root) == std::string(site)) pools.emplace_back(domain, root);
    }
  }
  std::sort(pools.begin(), pools.end());
  for (const auto& [domain, root] : pools) QM_TRY(ensureSitePHPFpmPool(domain, root));
  return {};
}

}  // namespace qm
