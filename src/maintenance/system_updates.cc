/*
 * Reports pending operating-system updates and applies them through a systemd unit, with both
 * results as short text. The check uses the first package manager it finds: with apt-get it
 * refreshes the lists and filters a simulated upgrade through AptUpgradeLister as it streams,
 * while dnf and yum share checkWith. The apply calls no package manager itself; it starts the
 * unit, then reads the status file and counts what is still pending.
 */
#include "maintenance/system_updates.h"

#include <sys/stat.h>

#include <chrono>
#include <vector>

#include "base/file_write.h"
#include "base/text.h"
#include "host/runner.h"
#include "host/service_manager.h"
#include "host/telemetry.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr auto kRefreshLimit = 300s;
constexpr auto kSimulationLimit = 30s;
constexpr auto kCheckUpdateLimit = 120s;
constexpr auto kApplyLimit = 5400s;
constexpr std::size_t kListLines = 80;
// An Inst line names a package and two versions; a longer line is not one.
constexpr std::size_t kLongestLine = 4096;
// The status file is a short report; anything larger is not passed on whole.
constexpr std::size_t kStatusReadLimit = 1 << 20;

// dnf and yum exit 100 when updates are pending; that alone is no failure.
Result<std::string> checkWith(std::string_view manager) {
  RunOutput run = runCommand(kCheckUpdateLimit, manager, {"check-update", "-q"});
  const std::int64_t pending = countPendingUpdates();
  // A non-zero exit is an error only when the separate count is zero as well: exit 100 with 3
  // pending gives a report, and so does any other failure while updates are counted.
  if (!run.ok() && pending == 0) return fail(*run.error);
  return systemUpdatesCheckReport(pending, readRebootRequired(), trimSpace(run.output));
}

}  // namespace

// Fields are copied with their brackets: "Inst curl [7.1] (7.2 stable)" becomes "curl [7.1] ->
// (7.2". A missing field becomes an empty string instead of an access past the end.
void AptUpgradeLister::takeLine(std::string_view line) {
  if (lines_.size() == kListLines || !line.starts_with("Inst ")) return;
  const std::vector<std::string> f = fields(line);
  auto at = [&](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
  lines_.push_back(at(1) + " " + at(2) + " -> " + at(3));
}

// Pieces may break anywhere, so partial_ carries an unfinished line into the next call: "Inst cu"
// and then "rl [1] (2)\n" are taken as one line. Once the list is full the remaining input is
// ignored.
void AptUpgradeLister::feed(std::string_view piece) {
  while (!piece.empty() && lines_.size() < kListLines) {
    std::size_t end = piece.find('\n');
    std::string_view part = piece.substr(0, end);
    if (!overlong_) {
      // The size is tested before appending, so partial_ never grows past kLongestLine. A longer
      // line is dropped whole rather than cut: overlong_ stays set across calls until its line
      // feed arrives.
      if (partial_.size() + part.size() <= kLongestLine) {
        partial_.append(part);
      } else {
        overlong_ = true;
        partial_.clear();
      }
    }
    // Without a line feed, part was the whole rest of the piece and is already stored, so nothing
    // is left to do.
    if (end == std::string_view::npos) return;
    if (!overlong_) takeLine(partial_);
    partial_.clear();
    overlong_ = false;
    piece.remove_prefix(end + 1);
  }
}

std::string AptUpgradeLister::list() const {
  // The last line is completed on a copy, so the lister itself is unchanged and can still be fed
  // the rest of that line.
  AptUpgradeLister last = *this;
  if (!last.overlong_ && !last.partial_.empty()) last.takeLine(last.partial_);
  return join(last.lines_, "\n");
}

std::string aptUpgradeList(std::string_view simulation) {
  AptUpgradeLister lister;
  lister.feed(simulation);
  return lister.list();
}

std::string systemUpdatesCheckReport(std::int64_t pending, bool reboot, std::string_view list) {
  return "pending_updates=" + std::to_string(pending) + "\nreboot_required=" + (reboot ? "true" : "false") +
         "\n\n" + std::string(trimSpace(list));
}

std::string systemUpdatesApplyReport(std::string_view status, std::int64_t pending, bool reboot) {
  return std::string(status) + "\npending_updates=" + std::to_string(pending) +
         "\nreboot_required=" + (reboot ? "true" : "false");
}

std::string readSystemUpdateStatus() { return readSystemUpdateStatus(std::string(kSystemUpdateStatusFile)); }

std::string readSystemUpdateStatus(const std::string& path) {
  // A read failure is not passed up as an error; it becomes a status text of its own, so a caller
  // gets something to show either way.
  Result<std::string> text = readFileText(path, kStatusReadLimit);
  if (!text) return "system_update_status=unavailable\nstatus_file=" + path;
  std::string_view trimmed = trimSpace(*text);
  if (trimmed.empty()) return "system_update_status=empty\nstatus_file=" + path;
  return std::string(trimmed);
}

Result<std::string> capabilitySystemUpdatesCheck(CapabilityPayload) {
  if (binaryExists("apt-get")) {
    RunOutput refresh = runCommand(kRefreshLimit, "apt-get", {"update", "-qq"});
    if (!refresh.ok()) return fail(*refresh.error);
    // Run directly rather than through a shell pipeline; the listing is read
    // here as the output streams, before the runner's cut.
    AptUpgradeLister lister;
    OutputSink sink = [&](std::string_view piece) { lister.feed(piece); };
    // Its failure is ignored: whatever it listed is the list.
    (void)runCommandWithOutputSink(kSimulationLimit, sink, "apt-get", {"-s", "upgrade"});
    // The list is taken after the run has returned, because the sink fills lister while the
    // command is running.
    const std::string list = lister.list();
    return systemUpdatesCheckReport(countPendingUpdates(), readRebootRequired(), list);
  }
  if (binaryExists("dnf")) return checkWith("dnf");
  if (binaryExists("yum")) return checkWith("yum");
  return fail("no supported package manager found");
}

std::string installedSystemUpdateUnitFile() {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as no unit file and the search goes
  // on.
  if (::stat(std::string(kSystemUpdateUnitFile).c_str(), &st) == 0) return std::string(kSystemUpdateUnitFile);
  for (std::string_view file : kPackagedSystemUpdateUnitFiles) {
    if (::stat(std::string(file).c_str(), &st) == 0) return std::string(file);
  }
  return "";
}

Result<std::string> capabilitySystemUpdatesApply(CapabilityPayload) {
  if (!binaryExists("systemctl")) return fail("systemd is required for quillMere-managed system updates");
  if (installedSystemUpdateUnitFile().empty()) {
    return fail(std::string(kSystemUpdateUnit) + " is not installed; rerun the latest quillMere installer");
  }
  RunOutput run = systemctlStart(kApplyLimit, kSystemUpdateUnit);
  const std::string status = readSystemUpdateStatus();
  if (!run.ok()) return fail(*run.error);
  // Both values are taken after the unit has run, so they describe what the update left behind.
  return systemUpdatesApplyReport(status, countPendingUpdates(), readRebootRequired());
}

}  // namespace qm
