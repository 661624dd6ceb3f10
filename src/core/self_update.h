// The "quillmere-agent self-update" command: fetch the latest release named by
// the control plane's manifest, check its checksum and signature against the
// host's own release key, and move it over the installed executable. The
// service restart that runs the new program happens elsewhere, after the
// task's results are posted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/agent_config.h"

namespace qm {

inline constexpr std::string_view kReleaseManifestPath = "/releases/quillmere-agent/latest.json";
inline constexpr std::string_view kReleaseOs = "linux";
inline constexpr std::string_view kReleaseArch = "amd64";
inline constexpr std::string_view kAgentExecutable = "/usr/local/bin/quillmere-agent";
inline constexpr std::size_t kReleaseDownloadLimit = 33554432;
inline constexpr std::size_t kReleaseErrorBodyLimit = 4096;

struct ReleaseArtifact {
  std::string os;
  std::string arch;
  std::string url;           // path appended to the base URL as it stands
  std::string signatureUrl;  // likewise
  std::string sha256;        // 64 lower-case hex digits
};

struct ReleaseManifest {
  std::string version;
  std::string publicKeyUrl;  // not used: the key comes from the host, never the network
  std::vector<ReleaseArtifact> artifacts;
};

// Reads one JSON manifest document.
Result<ReleaseManifest> parseReleaseManifest(std::string_view text);

// base URL + path, refused when the result would name another scheme, host,
// port or user than the base URL.
Result<std::string> releaseUrl(const std::string& baseUrl, std::string_view path);

// GET without the agent token; a 2xx body arrives cut at the download limit.
Result<std::string> fetchBytes(const std::string& url);
Result<ReleaseManifest> fetchManifest(const std::string& baseUrl);
// The first artifact for this agent's platform, in manifest order.
Result<ReleaseArtifact> selectArtifact(const std::vector<ReleaseArtifact>& artifacts);

// Writes executablePath + ".new" (mode 0755) and renames it over executablePath.
Status installRelease(std::string_view bytes, const std::string& executablePath);

// The whole update against the given executable; selfUpdate uses the
// installed one.
Result<std::string> selfUpdateExecutable(const AgentConfig& config, const std::string& executablePath);
Result<std::string> selfUpdate(const AgentConfig& config);

}  // namespace qm
