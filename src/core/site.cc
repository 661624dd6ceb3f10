#include "core/site.h"

#include "base/file_write.h"
#include "core/site_identity.h"

namespace qm {

Result<ConfinedDir> Site::openDir(std::string_view rel) const {
  // The sites base directory belongs to root; from the site root down the
  // site user can write, so nothing there is followed.
  ConfinedDir base = QM_TRY(ConfinedDir::open(std::string(kSitesBaseDir)));
  ConfinedDir site = QM_TRY(base.openDir(domain));
  if (rel.empty() || rel == ".") return site;
  return site.openDir(rel);
}

Result<ConfinedDir> Site::makeDir(std::string_view rel, mode_t mode) const {
  QM_TRY(makeDirs(std::string(kSitesBaseDir), 0755));
  ConfinedDir base = QM_TRY(ConfinedDir::open(std::string(kSitesBaseDir)));
  ConfinedDir site = QM_TRY(base.makeDirs(domain, 0755));
  if (rel.empty() || rel == ".") return site;
  return site.makeDirs(rel, mode);
}

Result<Site> siteNamed(std::string_view name) {
  std::string domain = QM_TRY(normalizeDomain(name));
  std::string root = siteRoot(domain);
  return Site{std::move(domain), std::move(root)};
}

Result<Site> requestSite(const CapabilityPayload& payload) { return siteNamed(payloadSiteDomain(payload)); }

}  // namespace qm
