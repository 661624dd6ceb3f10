// The heartbeat's pending-updates figure without paying for apt's simulated
// upgrade on every turn. The simulation reads only the dpkg status file, the
// package lists, the package cache and the apt configuration; while none of
// them changed (modification time, size, inode) and the last run is younger
// than a safety interval, a new run would print the same count, so the last
// count is reported; a failed run is likewise not repeated until then. Hosts
// without apt-get get the dnf / yum probes as before.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// SHA-256 over the metadata of every input: a file by itself, a directory
// with everything beneath it (links not followed). A missing input counts
// as such, so its appearance is a change too.
std::string inputsFingerprint(const std::vector<std::filesystem::path>& inputs);

class PendingUpdatesWatch {
 public:
  using Clock = std::chrono::steady_clock;
  struct Source {
    std::vector<std::filesystem::path> inputs;
    // The count by simulation; nothing when it cannot be had that way.
    std::function<std::optional<std::int64_t>()> simulate;
    // Asked whenever simulate gave nothing; its answer is never kept.
    std::function<std::int64_t()> fallback;
    Clock::duration maxAge = std::chrono::minutes(10);
  };

  explicit PendingUpdatesWatch(Source source);

  std::int64_t current(Clock::time_point now = Clock::now());

 private:
  struct Last {
    std::string fingerprint;
    Clock::time_point at;
    std::optional<std::int64_t> count;  // nothing: the simulation failed
  };
  Source source_;
  std::optional<Last> last_;
};

// The watch the heartbeat uses (one per process): apt's inputs and
// simulation, countPendingUpdates when apt-get is absent or fails.
std::int64_t heartbeatPendingUpdates();

}  // namespace qm
