// Server figures sent with every heartbeat: CPU, memory, disk, load, Postfix
// queue, pending package updates, reboot flag and public IPv4. Each reader
// gives a fallback value instead of an error. Only the pending-updates figure
// is kept between heartbeats, while its inputs stay unchanged
// (pending_updates_watch.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "host/public_ipv4.h"

namespace qm {

struct ServerTelemetry {
  std::string publicIp;
  double cpuPercent = 0;
  double ramPercent = 0;
  double storagePercent = 0;
  double loadAverage = 0;
  std::int64_t mailQueue = 0;
  std::int64_t pendingUpdates = 0;
  bool rebootRequired = false;
};

// Writes the record as one JSON object, keys in wire order.
void writeTelemetry(JsonWriter& w, const ServerTelemetry& t);

// Calls every reader, in the heartbeat's order; takes at least the CPU window.
ServerTelemetry collectTelemetry();

// Idle and total time counters of the aggregate CPU line.
struct CPUStat {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
  bool ok = false;
};

CPUStat readCPUStat();
CPUStat readCPUStatFrom(const std::filesystem::path& statFile);
// Busy percentage between two samples; 0 unless time went by.
double cpuPercentBetween(const CPUStat& first, const CPUStat& second);
// Two samples 200 ms apart.
double readCPUPercent();
double readCPUPercentFrom(const std::filesystem::path& statFile);

double readRAMPercent();
double readRAMPercentFrom(const std::filesystem::path& meminfoFile);

// Use of the file system holding path; blocks reserved for root count as used.
double readStoragePercent(const std::filesystem::path& path);

double readLoadAverage();
double readLoadAverageFrom(const std::filesystem::path& loadavgFile);

// Regular files anywhere under the Postfix queue directories.
std::int64_t readMailQueue();
std::int64_t readMailQueue(const std::vector<std::filesystem::path>& queueDirs);

// Pending package updates by simulation with apt-get, dnf or yum.
std::int64_t countPendingUpdates();
// Its steps: apt's simulated upgrade (nothing when apt-get is absent or the
// run fails), then dnf's or yum's check-update.
std::optional<std::int64_t> simulateAptUpgrade();
std::int64_t countDnfOrYumUpdates();

bool readRebootRequired();
bool readRebootRequired(const std::filesystem::path& markerFile);

// First integer among the white-space separated fields, "(", ")" and ","
// stripped from their ends; 0 when none reads.
std::int64_t parseFirstInt(std::string_view text);

}  // namespace qm
