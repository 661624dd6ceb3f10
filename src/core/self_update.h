// The "quillmere-agent self-update" command: fetch the latest release named by
// the control plane's manifest, check its checksum and signature against the
// host's own release key, and move it over the installed executable. The
// service restart that runs the new program happens elsewhere, after the
// task's results are posted.
//
// So that a release that cannot start does not leave the server without an
// agent, the installed program is first kept beside it (".previous") and an
// update marker is written. The unit's start check (packaging/start-check)
// counts starts while the marker is there and puts the previous program back
// when the new one keeps exiting; the new program removes the marker after
// its first accepted heartbeat.
#pragma once

#include <chrono>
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
inline constexpr std::string_view kPreviousSuffix = ".previous";
// The update marker and the start check's report; the directory is 0700.
inline constexpr std::string_view kUpdateStateDir = "/var/lib/quillmere/agent-update";
inline constexpr std::string_view kUpdatePendingName = "update-pending";
inline constexpr std::string_view kUpdateFailedName = "update-failed";

// Where an update goes: the installed program (kept beside itself with
// kPreviousSuffix) and the marker's directory.
struct UpdateTarget {
  std::string executable;
  std::string stateDir;
  std::string lockFile;  // "" takes no lock (tests with a private target)
  // A postinst holds the lock for a copy and a rename: seconds.
  std::chrono::milliseconds lockWait{60000};
};
UpdateTarget installedTarget();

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

// The release public key file's bytes. Whoever can write the key can sign
// the next agent that runs as root: the file and every directory above it
// must be root's and writable by no one else (no symbolic links).
inline constexpr std::size_t kReleaseKeyFileLimit = 1 << 20;
Result<std::string> readReleaseKeyFile(const std::string& path);

// Writes executablePath + ".new" (mode 0755) and renames it over executablePath.
Status installRelease(std::string_view bytes, const std::string& executablePath);

// Copies executablePath, byte for byte, to executablePath + ".previous"
// (mode 0755) through the atomic writer.
Status keepPreviousBinary(const std::string& executablePath);

// The marker's text, one "key value" per line, read by the start check:
// "version NEW", "previous OLD"; the check appends "start SECONDS" lines.
// A version text from the control plane is kept to one line of printable
// characters.
std::string updateMarkerText(std::string_view newVersion, std::string_view previousVersion);
// The value of the first "key value" line, "" when there is none.
std::string markerValue(std::string_view text, std::string_view key);
// The marker in its 0700 directory (made when missing).
Status writeUpdateMarker(const std::string& stateDir, std::string_view newVersion);

// The whole update against the given target; selfUpdate uses the installed
// one.
Result<std::string> selfUpdateExecutable(const AgentConfig& config, const UpdateTarget& target);
Result<std::string> selfUpdate(const AgentConfig& config);

}  // namespace qm
