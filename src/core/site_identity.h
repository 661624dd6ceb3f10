// Site identity: the canonical host name of a site, where its files live, safe
// file-name words, and confinement of a relative path to the site's public
// directory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/path.h"  // cleanPath, long declared here
#include "core/capability_payload.h"

namespace qm {

inline constexpr std::string_view kSitesBaseDir = "/var/www/quillmere";

// Lower-case host name with at least one dot and a final label of letters.
Result<std::string> normalizeDomain(std::string_view text);
// The sites base directory joined with the canonical domain (or, for an
// invalid name, its safe file part).
std::string siteRoot(std::string_view name);
std::string sitePublicDir(std::string_view name);
// A non-empty word of a-z, 0-9, ".", "_" and "-"; "resource" when nothing is left.
std::string safeFilePart(std::string_view text);
// An absolute path inside the site's public directory; links on the way may
// not lead outside it.
Result<std::string> scopedSitePath(std::string_view domain, std::string_view relativePath);
// The same confinement under any public directory (an absolute, clean path).
Result<std::string> scopedPathIn(const std::string& publicDir, std::string_view relativePath);

// The first non-blank of the payload's domain, hostname and name, unchanged.
std::string payloadSiteDomain(const CapabilityPayload& payload);

}  // namespace qm
