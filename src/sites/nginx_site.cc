/*
 * Publishes one site in nginx, in an order where each step prepares the next. Names and root are
 * checked, then the directories and any PHP pool are made, then the settings are gathered and the
 * file is swapped in. Up to that swap, a failure leaves the site's present file as it was.
 */
#include "sites/nginx_site.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/atomic_file.h"
#include "base/file_write.h"
#include "host/runner.h"
#include "host/service_manager.h"
#include "sites/config_values.h"
#include "sites/php_fpm_pool.h"
#include "sites/runtime_names.h"
#include "sites/site_dirs.h"

namespace qm {
namespace {

using std::chrono::seconds;

}  // namespace

Status writeNginxSite(std::string_view domain, const std::vector<std::string>& hostNames,
                      std::string_view documentRoot, bool suspended, int port, std::string_view runtime,
                      std::string_view certificateName) {
  if (!binaryExists("nginx")) return fail("nginx is not installed");
  // Names and root are written into the server block: each must stay one word.
  if (hostNames.empty()) return fail("domain is required");
  for (const std::string& name : hostNames) QM_TRY(checkCanonicalDomain(name));
  QM_TRY(checkConfigPath("document root", documentRoot));

  QM_TRY_CTX(openSiteDir(documentRoot, 0755), "create public root");
  // The server block template spells out this same path for the challenge location, so the two
  // must change together.
  QM_TRY_CTX(makeDirs(std::string(kAcmeWebroot), 0755), "create ACME challenge root");
  struct stat st{};
  if (::stat(std::string(kNginxConfDir).c_str(), &st) != 0) {
    return failWrap("nginx conf directory " + std::string(kNginxConfDir) + " unavailable",
                    fileError("stat", kNginxConfDir, errno));
  }

  std::string normal = normalizeRuntimeTemplate(runtime);
  // Done before the site file is written: with systemctl present it waits for the pool's socket,
  // and an error here stops the change early.
  if (normal == kRuntimePhpFpm) QM_TRY(ensureSitePHPFpmPool(domain, documentRoot));

  NginxSiteSettings settings;
  settings.hostNames = hostNames;
  settings.documentRoot = std::string(documentRoot);
  settings.suspended = suspended;
  settings.port = port;
  settings.runtime = normal;
  settings.runtimeBlock = nginxRuntimeBlock(domain, normal);
  // An empty name leaves certificateLive empty, which yields the port 80 block alone. Otherwise
  // a.com may resolve to a.com-0002 when only that copy holds a fullchain.pem.
  if (!certificateName.empty()) {
    settings.certificateLive = resolveCertificateLiveName(certificateName);
    settings.http2Directive = nginxTakesHttp2Directive();
  }
  const std::string path = nginxSitePath(domain);
  for (const std::string& name : settings.hostNames) QM_TRY_CTX(checkConfigValues(path, {name}), "write nginx vhost");
  QM_TRY_CTX(checkConfigValues(path, {settings.documentRoot, settings.runtime, settings.certificateLive}),
             "write nginx vhost");

  // The proxy lines use the variable this map defines, and nginx rejects an unknown variable, so
  // the map must exist before the test below.
  QM_TRY_CTX(writeFileAtomic(nginxConnectionUpgradeMapPath(), nginxConnectionUpgradeMap(), 0644),
             "write nginx vhost");
  // A file that fails validation is taken back out (the previous one put
  // back), so that it cannot break the next reload or start of nginx for
  // every site.
  PreviousFile previous = QM_TRY_CTX(replaceKeepingPrevious(path, nginxSiteText(settings), {.mode = 0644}),
                                     "write nginx vhost");
  // The test covers the whole configuration, so a fault in another site's file also fails this
  // call and undoes its change.
  RunOutput check = runCommand(seconds(20), "nginx", {"-t"});
  if (!check.ok()) {
    (void)previous.restore();
    return fail(Error::wrapWithOutput("nginx validation failed", *check.error, check.output));
  }
  // From here on the new file stays: a failed reload is reported, but the previous file is not put
  // back.
  previous.release();
  if (binaryExists("systemctl")) {
    RunOutput reload = systemctlReload(seconds(20), "nginx");
    if (!reload.ok()) return fail(Error::wrapWithOutput("nginx reload failed", *reload.error, reload.output));
  }
  return {};
}

}  // namespace qm
