/*
 * Gathers the server figures for a heartbeat from /proc, statvfs, the Postfix spool and the
 * package tools, and writes them as JSON. collectTelemetry runs the readers one after another on
 * the calling thread, so the CPU sampling pause and the time of any program they start add up. The
 * /proc and disk readers return 0 on failure, so a 0 in the record can mean unreadable as well as
 * idle. The /proc and reboot readers have a fixed-path form that hands over to one taking the
 * path, where the work is done.
 */
#include "host/telemetry.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "host/pending_updates_watch.h"
#include "host/runner.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProcStat = "/proc/stat";
constexpr const char* kProcMeminfo = "/proc/meminfo";
constexpr const char* kProcLoadavg = "/proc/loadavg";
constexpr const char* kRebootMarker = "/var/run/reboot-required";
constexpr auto kCPUWindow = 200ms;

constexpr const char* kAptScript =
    "apt-get -s upgrade 2>/dev/null | awk '/^[0-9]+ upgraded,/ {print $1; found=1} END {if (!found) "
    "print 0}'";
// Counts lines of three or more fields, leaving out those that begin with Last or Obsoleting.
// check-update exits with 100 when updates exist, but a pipeline's status is that of its last
// command, awk, so this does not look like a failed run.
constexpr const char* kDnfScript =
    "dnf check-update -q 2>/dev/null | awk 'NF>=3 && $1 !~ /^(Last|Obsoleting)$/ {count++} END "
    "{print count+0}'";
constexpr const char* kYumScript =
    "yum check-update -q 2>/dev/null | awk 'NF>=3 && $1 !~ /^(Loaded|Obsoleting)$/ {count++} END "
    "{print count+0}'";

double clampPercent(double v) { return std::clamp(v, 0.0, 100.0); }

// Whole-field numeric reads; anything left over fails the read.
bool readUint64(std::string_view s, std::uint64_t& out) {
  // from_chars skips no white space and stops at the first character it cannot use. Comparing end
  // with the end of the text therefore refuses "12kB" instead of reading 12.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

bool readDouble(std::string_view s, double& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

bool readInt64(std::string_view s, std::int64_t& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars takes a minus but no plus, so the plus is removed first. Without this check "+-5"
    // would then read as -5.
    if (!s.empty() && s.front() == '-') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

// Runs a fixed shell script through the runner.
RunOutput runScript(milliseconds limit, const char* script) {
  return runCommand(limit, "sh", Args{"-c", script});
}

}  // namespace

void writeTelemetry(JsonWriter& w, const ServerTelemetry& t) {
  w.beginObject();
  w.field("publicIp", t.publicIp);
  w.field("cpuPercent", t.cpuPercent);
  w.field("ramPercent", t.ramPercent);
  w.field("storagePercent", t.storagePercent);
  w.field("loadAverage", t.loadAverage);
  w.field("mailQueue", static_cast<long long>(t.mailQueue));
  w.field("pendingUpdates", static_cast<long long>(t.pendingUpdates));
  w.field("rebootRequired", t.rebootRequired);
  w.endObject();
}

ServerTelemetry collectTelemetry() {
  ServerTelemetry t;
  t.cpuPercent = readCPUPercent();
  t.ramPercent = readRAMPercent();
  t.storagePercent = readStoragePercent("/");
  t.loadAverage = readLoadAverage();
  t.mailQueue = readMailQueue();
  t.pendingUpdates = heartbeatPendingUpdates();
  t.rebootRequired = readRebootRequired();
  t.publicIp = detectPublicIPv4();
  return t;
}

CPUStat readCPUStat() { return readCPUStatFrom(kProcStat); }

CPUStat readCPUStatFrom(const std::filesystem::path& statFile) {
  std::ifstream in(statFile);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  // The space matters: it picks the aggregate line and refuses a per-core one such as "cpu0".
  if (!line.starts_with("cpu ")) return {};
  std::vector<std::string> parts = fields(line);
  std::vector<std::uint64_t> values;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::uint64_t v = 0;
    if (!readUint64(parts[i], v)) return {};
    values.push_back(v);
  }
  // The fifth value is the last one needed by name, iowait at index 4. A shorter line gives a stat
  // with ok false, which the percentage readers turn into 0.
  if (values.size() < 5) return {};
  CPUStat stat;
  stat.idle = values[3] + values[4];  // idle + iowait
  for (std::uint64_t v : values) stat.total += v;
  stat.ok = true;
  return stat;
}

// The counters grow from boot, so only their differences describe the window. If total goes from
// 1000 to 1200 and idle from 800 to 950, 150 of 200 ticks were idle and the result is 25. Equal
// totals return 0 before the division.
double cpuPercentBetween(const CPUStat& first, const CPUStat& second) {
  double totalDelta = static_cast<double>(second.total - first.total);
  double idleDelta = static_cast<double>(second.idle - first.idle);
  if (!(totalDelta > 0)) return 0;
  return clampPercent((1 - idleDelta / totalDelta) * 100);
}

double readCPUPercent() { return readCPUPercentFrom(kProcStat); }

double readCPUPercentFrom(const std::filesystem::path& statFile) {
  CPUStat first = readCPUStatFrom(statFile);
  if (!first.ok) return 0;
  // Blocks the calling thread for the whole window; without it the two samples would hardly
  // differ.
  std::this_thread::sleep_for(kCPUWindow);
  CPUStat second = readCPUStatFrom(statFile);
  if (!second.ok) return 0;
  return cpuPercentBetween(first, second);
}

double readRAMPercent() { return readRAMPercentFrom(kProcMeminfo); }

double readRAMPercentFrom(const std::filesystem::path& meminfoFile) {
  std::ifstream in(meminfoFile);
  if (!in) return 0;
  double total = 0;
  double available = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> parts = fields(line);
    if (parts.size() < 2) continue;
    double value = 0;
    // Lines whose second field is not a number are passed over, so one odd line does not spoil the
    // read.
    if (!readDouble(parts[1], value)) continue;
    std::string_view key = parts[0];
    if (key.ends_with(':')) key.remove_suffix(1);
    if (key == "MemTotal") total = value;
    if (key == "MemAvailable") available = value;
  }
  if (in.bad()) return 0;
  if (!(total > 0)) return 0;
  // Both figures carry the same unit in meminfo, so it cancels out: 8000 total with 2000 available
  // gives 75. Available memory, unlike free memory, includes cache the kernel can reclaim.
  return clampPercent((1 - available / total) * 100);
}

double readStoragePercent(const std::filesystem::path& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return 0;
  // Block counts are in units of the fragment size.
  double blockSize = static_cast<double>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
  double size = static_cast<double>(st.f_blocks) * blockSize;
  if (!(size > 0)) return 0;
  double available = static_cast<double>(st.f_bavail) * blockSize;
  return clampPercent((1 - available / size) * 100);
}

double readLoadAverage() { return readLoadAverageFrom(kProcLoadavg); }

double readLoadAverageFrom(const std::filesystem::path& loadavgFile) {
  std::ifstream in(loadavgFile);
  std::string first;
  // The first field is the one-minute average; the rest of the line is not read.
  if (!in || !(in >> first)) return 0;
  double v = 0;
  if (!readDouble(first, v)) return 0;
  return v;
}

std::int64_t readMailQueue() {
  static const std::vector<std::filesystem::path> kQueueDirs = {
      "/var/spool/postfix/active",
      "/var/spool/postfix/deferred",
      "/var/spool/postfix/hold",
      "/var/spool/postfix/incoming",
  };
  return readMailQueue(kQueueDirs);
}

std::int64_t readMailQueue(const std::vector<std::filesystem::path>& queueDirs) {
  namespace fs = std::filesystem;
  std::int64_t count = 0;
  for (const auto& root : queueDirs) {
    // Explicit walk: links are never followed and an unreadable directory or
    // entry is skipped without losing what was counted elsewhere.
    std::error_code ec;
    fs::file_status rootStatus = fs::symlink_status(root, ec);
    // A root that is itself a regular file counts as one. A root that is a link is neither file
    // nor directory here, so it adds nothing.
    if (fs::is_regular_file(rootStatus)) ++count;
    if (!fs::is_directory(rootStatus)) continue;
    // Directories still to be read wait in this list instead of on the call stack, so deep nesting
    // cannot exhaust the stack. The order of the walk does not affect the count.
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
      fs::path dir = std::move(pending.back());
      pending.pop_back();
      fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
      if (ec) continue;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error while advancing ends this directory only; files already counted stay in the
        // total and the pending directories are still read.
        if (ec) break;
        std::error_code entryEc;
        fs::file_status st = it->symlink_status(entryEc);
        if (entryEc) continue;
        if (fs::is_regular_file(st)) {
          ++count;
        } else if (fs::is_directory(st)) {
          pending.push_back(it->path());
        }
      }
    }
  }
  return count;
}

std::int64_t countPendingUpdates() {
  // A count of 0 from apt is an answer and ends the search. Only an empty optional, from a missing
  // apt-get or a failed run, moves on to dnf and yum.
  if (std::optional<std::int64_t> apt = simulateAptUpgrade()) return *apt;
  return countDnfOrYumUpdates();
}

std::optional<std::int64_t> simulateAptUpgrade() {
  if (!binaryExists("apt-get")) return std::nullopt;
  RunOutput r = runScript(15s, kAptScript);
  if (!r.ok()) return std::nullopt;
  return parseFirstInt(r.output);
}

std::int64_t countDnfOrYumUpdates() {
  if (binaryExists("dnf")) {
    RunOutput r = runScript(20s, kDnfScript);
    // A failed run still counts if it printed something. One that failed with blank output falls
    // through to yum, and if yum gives nothing either the result is 0.
    if (r.ok() || !trimSpace(r.output).empty()) return parseFirstInt(r.output);
  }
  if (binaryExists("yum")) {
    RunOutput r = runScript(20s, kYumScript);
    if (r.ok() || !trimSpace(r.output).empty()) return parseFirstInt(r.output);
  }
  return 0;
}

bool readRebootRequired() { return readRebootRequired(kRebootMarker); }

bool readRebootRequired(const std::filesystem::path& markerFile) {
  std::error_code ec;
  // The marker is checked first because it costs no process; its mere existence is the answer and
  // its content is not read.
  if (std::filesystem::exists(markerFile, ec)) return true;
  if (!binaryExists("needs-restarting")) return false;
  // With -r the tool answers through its exit status, 0 when no reboot is needed, so the output is
  // ignored.
  RunOutput r = runCommand(20s, "needs-restarting", Args{"-r"});
  return !r.ok();
}

// A field must be a whole integer once stripped: in "about 3.5 (12, new)" the first two fields
// fail, "(12," becomes "12", and the result is 12.
std::int64_t parseFirstInt(std::string_view text) {
  for (const std::string& field : fields(text)) {
    std::string_view s = field;
    auto strip = [](char c) { return c == '(' || c == ')' || c == ','; };
    while (!s.empty() && strip(s.front())) s.remove_prefix(1);
    while (!s.empty() && strip(s.back())) s.remove_suffix(1);
    std::int64_t v = 0;
    if (readInt64(s, v)) return v;
  }
  return 0;
}

}  // namespace qm
