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
  // QUILLMERE_SELF_UPDATE: "off", "false", "0" or "no" (any letter case)
  // turns the self-update command off on this host.
  bool selfUpdate = true;
};

inline bool selfUpdateEnabled(const AgentConfig& config) { return config.selfUpdate; }

inline constexpr std::string_view kSelfUpdateOffText =
    "self-update is turned off on this host (QUILLMERE_SELF_UPDATE=off)";

}  // namespace qm
