// The file capabilities: file_write stores one whole file (at most 256 KiB)
// and file_delete removes one file, link or empty directory, both confined to
// the site's public directory. Links may lead only to places inside it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

inline constexpr std::size_t kFileEditLimit = 262144;

Result<std::string> capabilityFileWrite(CapabilityPayload payload);
Result<std::string> capabilityFileDelete(CapabilityPayload payload);

// The same under any public directory (an absolute, clean path).
Result<std::string> writeSiteFile(const std::string& publicDir, std::string_view relativePath,
                                  std::string_view content);
Result<std::string> deleteSiteFile(const std::string& publicDir, std::string_view relativePath);

}  // namespace qm
