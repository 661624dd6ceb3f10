// The local port of a site's application: CRC-32 (zlib's) of the canonical
// domain, modulo 20000, plus 30000. Managed runtimes, deployments and the
// certificate flow all derive it the same way; collisions are not checked.
#pragma once

#include <string_view>

namespace qm {

int siteBackendPort(std::string_view domain);

}  // namespace qm
