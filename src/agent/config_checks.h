// Start-up checks of the configuration that the flags alone cannot make: a
// control-plane URL the client can use, a poll interval that is no busy loop,
// and the local self-update setting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

struct UrlFacts {
  std::string scheme;  // "http" or "https", lower-case
  std::string host;    // without brackets for IPv6
  bool loopback = false;
};

// The URL must read scheme://host[:port][/path]; the scheme http or https
// (any letter case) and a host are required, a port must be 1-65535.
Result<UrlFacts> checkControlPlaneUrl(std::string_view url);

// A warning for a plain http URL to a host other than this machine (the
// token then travels in clear), "" otherwise.
std::string plainHttpWarning(const UrlFacts& facts);

// The poll interval in seconds: at least one, so that turns never follow each
// other without a pause.
Status checkPollSeconds(std::int64_t seconds);

// QUILLMERE_SELF_UPDATE: empty (unset) and on/true/1/yes mean on;
// off/false/0/no mean off, in any letter case; anything else is an error.
Result<bool> parseSelfUpdateSetting(std::string_view value);

inline constexpr std::string_view kSelfUpdateSetting = "QUILLMERE_SELF_UPDATE";

}  // namespace qm
