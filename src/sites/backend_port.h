// The local port of a site's application. A site starts from its formula
// port, CRC-32 (zlib's) of the canonical domain modulo 20000 plus 30000;
// two domains can share that (site21.example and site86.example both get
// 35007), and one site's traffic would then reach another tenant's app. So
// the port a site uses is kept in root-only state: a site keeps the port it
// was given, and one whose formula port another site holds gets the next
// free one. Sites from before that state hold their formula ports.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

inline constexpr std::string_view kBackendPortDir = "/var/lib/quillmere/backend-ports";
inline constexpr int kBackendPortFirst = 30000;
inline constexpr int kBackendPortLast = 49999;

int formulaBackendPort(std::string_view domain);

// The formula port when free, else the next free one upwards, wrapping
// round within the range; the formula port when none is free.
int pickBackendPort(int formula, const std::set<int>& taken);

// Where the assignments live and which sites exist (tests use their own).
struct BackendPortPlaces {
  std::string registry{kBackendPortDir};
  std::string sites{"/var/www/quillmere"};
};

// The port the site (canonical domain) has, or would be given now. Reads
// only; for reports and for finding a live release's port.
int siteBackendPort(std::string_view domain, const BackendPortPlaces& places = {});

// The same, recorded for the site when it was not yet: for every writer
// that starts something on the port.
Result<int> assignSiteBackendPort(std::string_view domain, const BackendPortPlaces& places = {});

}  // namespace qm
