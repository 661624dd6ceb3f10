/*
 * Obtains a certificate through certbot's webroot challenge and then points the site's nginx file
 * at it. capabilityIssueSSL narrows the names by ownership and readiness, decides what the site
 * serves, saves the present site file and writes one without a certificate. Only after certbot
 * succeeds is the file written again with the certificate's name. Once the first write has
 * succeeded, a failed challenge check, certbot run or second write puts the saved file back.
 */
#include "certificates/issue_ssl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/atomic_file.h"
#include "base/file_write.h"
#include "base/text.h"
#include "certificates/certificate_names.h"
#include "certificates/ssl_readiness.h"
#include "deploy/current_link.h"
#include "host/runner.h"
#include "host/service_manager.h"
#include "sites/backend_port.h"
#include "sites/host_name_owner.h"
#include "sites/managed_runtime.h"
#include "sites/nginx_site.h"
#include "sites/runtime_names.h"
#include "core/site.h"
#include "core/site_identity.h"

namespace qm {
namespace {

using std::chrono::seconds;

constexpr seconds kCertbotTimeout{180};
constexpr seconds kNginxTimeout{20};
constexpr std::size_t kSiteFileLimit = 1 << 20;

// The site's nginx file as it was before issue_ssl touched it, put back when
// issuance fails after the HTTP-only rewrite.
class SiteFileBefore {
 public:
  static Result<SiteFileBefore> take(std::string path) {
    SiteFileBefore before;
    before.path_ = std::move(path);
    struct stat st{};
    if (::lstat(before.path_.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(fileError("stat", before.path_, errno));
      // A missing file is a valid earlier state: content_ stays unset, and restore then deletes
      // whatever was written since.
      return before;
    }
    before.content_ = QM_TRY(readFileText(before.path_, kSiteFileLimit, true));
    // Permission bits only: a writer that keeps a mode never passes on a set-id bit.
    before.mode_ = st.st_mode & 0777;
    return before;
  }

  // Best effort: the failure that led here is what the caller reports.
  void restore() const {
    if (content_) {
      // If the old file cannot be written back, nginx is left running with the configuration it
      // has loaded.
      if (!writeFileAtomic(path_, *content_, mode_)) return;
    } else {
      ::unlink(path_.c_str());
    }
    // nginx -t reads the whole configuration, so an error in another site's file also prevents the
    // reload.
    if (!runCommand(kNginxTimeout, "nginx", {"-t"}).ok()) return;
    if (binaryExists("systemctl")) (void)systemctlReload(kNginxTimeout, "nginx");
  }

 private:
  std::string path_;
  // Unset means there was no file; an empty file is held as an empty string, and restore writes it
  // back.
  std::optional<std::string> content_;
  mode_t mode_ = 0644;
};

struct Served {
  std::string documentRoot;
  int port = 0;
};

Result<Served> chooseServed(std::string_view domain, std::string_view runtime) {
  DeployedRuntime deployed = currentDeployedRuntime(domain);
  // A deployed release takes precedence, so no managed runtime is set up for a site that has one.
  if (deployed.found) return Served{deployed.documentRoot, deployed.port};
  std::string publicDir = sitePublicDir(domain);
  // PHP-FPM needs no backend port here, hence 0; every other runtime gets its port from
  // ensureManagedRuntime.
  if (runtime == kRuntimePhpFpm) return Served{publicDir, 0};
  ManagedRuntime managed = QM_TRY(ensureManagedRuntime(domain, runtime, publicDir));
  return Served{publicDir, managed.port};
}

}  // namespace

DeployedRuntime currentDeployedRuntime(std::string_view domain) {
  std::string live = liveAppDir(domain);
  struct stat st{};
  // Having a name for the live directory is not enough: it must exist, or the caller falls back to
  // the public directory.
  if (live.empty() || ::stat(live.c_str(), &st) != 0) return {};
  return {live, siteBackendPort(domain), true};
}

std::vector<std::string> certbotArguments(const std::vector<std::string>& readyNames) {
  // With --expand certbot may add names to an existing certificate without asking, which matters
  // because it runs non-interactively.
  std::vector<std::string> args{"certonly", "--webroot", "-w", std::string(kAcmeWebroot), "--expand"};
  for (const std::string& name : readyNames) {
    // The order of readyNames is kept, since certbot names a new certificate after the first one.
    args.push_back("-d");
    args.push_back(name);
  }
  args.insert(args.end(), {"--non-interactive", "--agree-tos", "--register-unsafely-without-email"});
  return args;
}

Result<std::string> capabilityIssueSSL(CapabilityPayload payload) {
  const Site site = QM_TRY(requestSite(payload));
  const std::string& domain = site.domain;
  if (!binaryExists("certbot")) {
    // This is returned as a normal result, not a failure, and nothing has been changed at this
    // point.
    return "certbot is not installed; SSL issuance for " + domain + " requires package installation first";
  }
  // The names the site's file will serve are claimed here: a name another
  // site serves is not taken over. The domain itself ends the request; its
  // "www." name is left out with a note.
  QM_TRY(checkHostNameFree(domain, domain));
  std::vector<std::string> candidates;
  std::vector<std::string> leftOut;
  for (const std::string& name : certificateDomainCandidates(domain)) {
    if (Status free = checkHostNameFree(name, domain); !free) {
      leftOut.push_back(name + ": left out, " + free.error().message());
      continue;
    }
    candidates.push_back(name);
  }
  QM_TRY_CTX(makeDirs(std::string(kAcmeWebroot), 0755), "create ACME challenge root");

  SslReadiness readiness = QM_TRY(sslReadyDomains(candidates));
  // Joined before the check below, so that its error also explains the names that were left out.
  for (const std::string& note : leftOut) readiness.notes += (readiness.notes.empty() ? "" : "; ") + note;
  // The later calls to front() rely on this check.
  if (readiness.readyNames.empty()) {
    return fail("SSL not ready for " + domain + ": no candidate domain resolves to this server. " + readiness.notes);
  }

  std::string runtime = normalizeRuntimeTemplate(payload.runtime);
  Served served = QM_TRY(chooseServed(domain, runtime));
  bool suspended = payload.status == "suspended";

  // The copy must be taken before the write below; afterwards it would hold the new file instead
  // of the earlier one.
  SiteFileBefore before = QM_TRY(SiteFileBefore::take(nginxSitePath(domain)));
  QM_TRY(writeNginxSite(domain, readiness.readyNames, served.documentRoot, suspended, served.port, runtime, ""));

  // Only the first ready name is probed. The check needs the site file just written, and a failure
  // here ends the request before certbot is started.
  if (Status check = verifyAcmeChallenge(readiness.readyNames.front()); !check) {
    before.restore();
    return failWrap("SSL not ready for " + domain, check.error());
  }
  RunOutput certbot = runCommand(kCertbotTimeout, "certbot", certbotArguments(readiness.readyNames));
  if (!certbot.ok()) {
    before.restore();
    return fail(Error::wrapWithOutput("certbot failed", *certbot.error, certbot.output));
  }

  // Must follow the certbot run, because the choice depends on which live directories exist by
  // then.
  std::string certificate = certificateNameFor(domain, readiness.readyNames, hasCertificateLiveDir);
  if (Status written = writeNginxSite(domain, readiness.readyNames, served.documentRoot, suspended, served.port,
                                      runtime, certificate);
      !written) {
    // Only the site file is put back; the certificate just issued stays where certbot stored it.
    before.restore();
    return fail(written.error());
  }
  return "SSL certificate issued for " + join(readiness.readyNames, ", ") + ". Readiness: " + readiness.notes +
         "\n" + certbot.output;
}

}  // namespace qm
