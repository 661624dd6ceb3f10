#include "sites/site_lifecycle.h"

#include <sys/stat.h>

#include <optional>

#include "accounts/account_request.h"
#include "accounts/account_step.h"
#include "accounts/site_account.h"
#include "accounts/site_account_record.h"
#include "accounts/site_owner.h"
#include "base/atomic_file.h"
#include "base/confined_dir.h"
#include "base/text.h"
#include "sites/host_name_owner.h"
#include "sites/managed_runtime.h"
#include "sites/nginx_site.h"
#include "sites/runtime_names.h"
#include "sites/site_dirs.h"
#include "core/site.h"
#include "core/site_identity.h"
#include "sites/starter_pages.h"
#include "sites/text_template.h"

namespace qm {
namespace {

constexpr std::string_view kCreatedManaged =
    "created site {} at {}, configured locked site user {}, started managed {} service on port {}, and installed "
    "nginx vhost";
constexpr std::string_view kCreated =
    "created site {} at {}, configured locked site user {}, and installed nginx vhost";
constexpr std::string_view kConnected = "connected domain {} to {}";
constexpr std::string_view kStatusApplied = "site {} status applied as {}";
constexpr std::string_view kRuntimeRecordedManaged =
    "recorded runtime {} for {}, started managed service on port {}, and refreshed nginx template";
constexpr std::string_view kRuntimeRecorded = "recorded runtime {} for {} and refreshed nginx template";

constexpr std::string_view kSuspendedStatus = "suspended";

// Missing only when nothing at all (not even a dangling link) has the name.
bool isMissing(const ConfinedDir& dir, std::string_view name) {
  Result<std::optional<struct stat>> st = dir.lstat(name);
  return st && !st->has_value();
}

}  // namespace

Result<std::string> capabilityCreateSite(CapabilityPayload payload) {
  const Site site = QM_TRY(siteNamed(payload.domain));
  const std::string& domain = site.domain;
  // A name that another site serves (added there) is not taken over.
  QM_TRY(checkHostNameFree(domain, domain));
  // A site user held by another site is refused before anything is made here.
  const AccountRequest request = accountRequestOf(payload);
  std::string account = QM_TRY(siteAccountForRequest(site, request));
  QM_TRY(checkSiteUserHolder(account, site.root));
  std::string publicDir = site.publicDir();
  ConfinedDir pub = QM_TRY_CTX(site.makeDir("public", 0755), "create document root");

  // The page comes before the account step, whose hand-over of the public
  // directory then covers it: a repeated create_site changes nothing.
  std::string runtime = normalizeRuntimeTemplate(payload.runtime);
  if (isMissing(pub, "index.html")) {
    QM_TRY_CTX(writeFileAt(pub, "index.html", comingSoonHTML(domain, runtime), {.mode = 0644}),
               "write starter index");
  }

  std::string user = QM_TRY(ensureSiteRuntimeUser(site, request));
  // From here on the site's own account is this one, whatever later
  // requests name.
  QM_TRY(recordSiteAccount(domain, user));

  ManagedRuntime managed = QM_TRY(ensureManagedRuntime(domain, runtime, publicDir));
  QM_TRY(writeNginxSite(domain, {domain}, publicDir, false, managed.port, runtime, ""));
  if (managed.managed) {
    return fillTemplate(kCreatedManaged, {domain, publicDir, user, runtime, std::to_string(managed.port)});
  }
  return fillTemplate(kCreated, {domain, publicDir, user});
}

Result<std::string> capabilityAddDomain(CapabilityPayload payload) {
  std::string host = QM_TRY(normalizeDomain(payload.hostname));
  // The site is named as every site is: "b.com." is no way to b.com's files.
  const Site site = QM_TRY(siteNamed(trimSpace(payload.domain).empty() ? payload.hostname : payload.domain));
  if (!site.openDir()) return fail("site " + site.domain + " does not exist");
  std::string publicDir = site.publicDir();
  // Another site's name is never taken over, before anything is made.
  QM_TRY(checkHostNameFree(host, site.domain));
  QM_TRY_CTX(site.makeDir("public", 0755), "create domain document root");

  std::string runtime = normalizeRuntimeTemplate(payload.runtime);
  ManagedRuntime managed = QM_TRY(ensureManagedRuntime(host, runtime, publicDir));
  QM_TRY(writeNginxSite(host, {host}, publicDir, false, managed.port, runtime, ""));
  return fillTemplate(kConnected, {host, publicDir});
}

Result<std::string> capabilitySiteStatus(CapabilityPayload payload) {
  const Site site = QM_TRY(requestSite(payload));
  const std::string& domain = site.domain;
  bool suspended = payload.status == kSuspendedStatus;
  std::string publicDir = site.publicDir();

  std::string runtime = normalizeRuntimeTemplate(payload.runtime);
  ManagedRuntime managed = QM_TRY(ensureManagedRuntime(domain, runtime, publicDir));
  QM_TRY(writeNginxSite(domain, {domain}, publicDir, suspended, managed.port, runtime, ""));
  // The names added to the site serve its files too: they follow it into a
  // suspension and out of it, as add_domain wrote them.
  for (const std::string& host : addedHostNames(domain)) {
    ManagedRuntime added = QM_TRY(ensureManagedRuntime(host, runtime, publicDir));
    QM_TRY(writeNginxSite(host, {host}, publicDir, suspended, added.port, runtime, ""));
  }
  return fillTemplate(kStatusApplied, {domain, payload.status});
}

Result<std::string> capabilitySiteRuntime(CapabilityPayload payload) {
  const Site site = QM_TRY(requestSite(payload));
  const std::string& domain = site.domain;
  if (payload.runtime.empty()) return fail("runtime is required");
  std::string publicDir = site.publicDir();

  ConfinedDir metadata = QM_TRY(site.makeDir(".quillmere", 0750));
  QM_TRY(writeFileAt(metadata, "runtime", payload.runtime + "\n", {.mode = 0644}));

  QM_TRY(refreshComingSoonRuntime(domain, payload.runtime, publicDir));
  ManagedRuntime managed = QM_TRY(ensureManagedRuntime(domain, payload.runtime, publicDir));
  std::string runtime = normalizeRuntimeTemplate(payload.runtime);
  QM_TRY(writeNginxSite(domain, {domain}, publicDir, false, managed.port, runtime, ""));
  // Its added names are served as the site is: a lifted suspension lifts
  // theirs too.
  for (const std::string& host : addedHostNames(domain)) {
    ManagedRuntime added = QM_TRY(ensureManagedRuntime(host, runtime, publicDir));
    QM_TRY(writeNginxSite(host, {host}, publicDir, false, added.port, runtime, ""));
  }
  if (managed.managed) {
    return fillTemplate(kRuntimeRecordedManaged, {payload.runtime, domain, std::to_string(managed.port)});
  }
  return fillTemplate(kRuntimeRecorded, {payload.runtime, domain});
}

}  // namespace qm
