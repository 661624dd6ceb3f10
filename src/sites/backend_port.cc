#include "sites/backend_port.h"

#include <zlib.h>

#include <cstdint>

namespace qm {

int siteBackendPort(std::string_view domain) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(domain.data()), static_cast<uInt>(domain.size()));
  return static_cast<int>(static_cast<std::uint32_t>(crc) % 20000U) + 30000;
}

}  // namespace qm
