// The agent's configuration, read once at start and read-only afterwards.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/agent_version.h"

namespace qm {

inline constexpr std::string_view kDefaultReleasePublicKeyFile = "/etc/quillmere/release-public.pem";

struct AgentConfig {
  std::string baseUrl;  // no trailing "/"
  std::string token;
  std::chrono::seconds pollInterval{15};
  bool once = false;
  std::string releasePublicKeyFile{kDefaultReleasePublicKeyFile};
};

}  // namespace qm
