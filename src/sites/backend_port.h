// The local port of a site's application. A site starts from its formula
// port, CRC-32 (zlib's) of the canonical domain modulo 20000 plus 30000;
// two domains can share that (site21.example and site86.example both get
// 35007), and one site's traffic would then reach another tenant's app. So
// the port a site uses is kept in root-only state: a site keeps the port it
// was given, and one whose formula port another site holds gets the next
// free one. Sites from before that state hold their formula ports.
//
// Anyone can compute the formula and listen on a loopback port first, and
// nginx would hand that listener the site's visitors. So a port where a
// process of anyone but the site's own accounts listens is not free, and a
// recorded port that such a process holds is given up for a free one at the
// next writer that starts the site's app.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/port_listeners.h"

namespace qm {

inline constexpr std::string_view kBackendPortDir = "/var/lib/quillmere/backend-ports";
inline constexpr int kBackendPortFirst = 30000;
inline constexpr int kBackendPortLast = 49999;

int formulaBackendPort(std::string_view domain);

// The formula port when free, else the next free one upwards, wrapping
// round within the range; the formula port when none is free.
int pickBackendPort(int formula, const std::set<int>& taken);

// Where the assignments live, which sites exist, who listens where and
// whose home a uid has (tests give their own).
struct BackendPortPlaces {
  std::string registry{kBackendPortDir};
  std::string sites{"/var/www/quillmere"};
  std::function<Result<std::vector<PortListener>>()> listeners = listeningSockets;
  std::function<std::optional<std::string>(uid_t)> homeOf = defaultHomeOf;

  static std::optional<std::string> defaultHomeOf(uid_t uid);
};

// The port the site (canonical domain) has, or would be given now. Reads
// only; for reports and for finding a live release's port.
int siteBackendPort(std::string_view domain, const BackendPortPlaces& places = {});

struct AssignedBackendPort {
  int port = 0;
  // The recorded port was held by someone else's process and was given up:
  // whatever runs on the old one has to be started again.
  bool moved = false;
};

// Who may hold the site's port: root (a container runtime's proxy listens
// as root for the site's own app) and the site's own accounts, those whose
// home is the site root, or filesRoot when the app serves another site's
// files (an added name runs as its parent's account). Anyone else there is
// squatting.
PortOwner siteBackendPortOwner(std::string_view domain, const BackendPortPlaces& places = {},
                               std::string_view filesRoot = {});

// The same, recorded for the site when it was not yet, or moved when a
// process of another account holds it: for every writer that starts
// something on the port.
Result<AssignedBackendPort> assignSiteBackendPort(std::string_view domain, const BackendPortPlaces& places = {},
                                                  std::string_view filesRoot = {});

}  // namespace qm
