// A site as a request names it, worked out once where the request enters:
// its canonical domain and its root. Capabilities pass it down instead of
// the payload or a domain string, and reach the site's folders through it,
// beneath the root and never through a link.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/confined_dir.h"
#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

struct Site {
  std::string domain;  // canonical
  std::string root;    // the sites base directory joined with domain

  std::string publicDir() const { return root + "/public"; }
  // rel ("" for the root) beneath the root; a link anywhere from the root
  // down is refused.
  Result<ConfinedDir> openDir(std::string_view rel = "") const;
  // The same, making what is missing: the root 0755, the rest with mode.
  Result<ConfinedDir> makeDir(std::string_view rel, mode_t mode) const;
};

// The site a host name names ("domain is required" when blank, "invalid
// domain: ..." when it is no host name).
Result<Site> siteNamed(std::string_view name);

// The site a request names: the first non-blank of domain, hostname, name.
Result<Site> requestSite(const CapabilityPayload& payload);

}  // namespace qm
