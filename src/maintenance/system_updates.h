// Operating-system updates: the check refreshes the package lists and reports
// the pending upgrades; the apply starts the installer's update unit, waits
// for it, and passes on the status file it leaves behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

inline constexpr std::string_view kSystemUpdateUnit = "quillmere-system-update.service";
inline constexpr std::string_view kSystemUpdateUnitFile = "/etc/systemd/system/quillmere-system-update.service";
// The package ships the unit where packages put theirs; an installer's copy
// in /etc/systemd/system comes first, as it does for systemd.
inline constexpr std::string_view kPackagedSystemUpdateUnitFiles[] = {
    "/lib/systemd/system/quillmere-system-update.service",
    "/usr/lib/systemd/system/quillmere-system-update.service",
};
// The unit file systemd would load, "" when there is none.
std::string installedSystemUpdateUnitFile();
inline constexpr std::string_view kSystemUpdateStatusFile = "/var/lib/quillmere/system-updates/status.json";

// "name installed -> candidate" for each "Inst" line of an apt-get -s upgrade
// run, at most 80 lines; the fields as the simulation prints them.
std::string aptUpgradeList(std::string_view simulation);

// The same list read from the simulation as it streams out of apt-get, so
// that no output cut can drop the Inst lines behind thousands of summary
// lines. Holds at most the 80 lines and one line being read.
class AptUpgradeLister {
 public:
  void feed(std::string_view piece);
  // The list, counting a last line without its line feed.
  std::string list() const;

 private:
  void takeLine(std::string_view line);
  std::vector<std::string> lines_;
  std::string partial_;
  bool overlong_ = false;  // the line being read is longer than any Inst line kept
};

std::string systemUpdatesCheckReport(std::int64_t pending, bool reboot, std::string_view list);
std::string systemUpdatesApplyReport(std::string_view status, std::int64_t pending, bool reboot);

// The status file's trimmed text, or the unavailable / empty forms naming it.
std::string readSystemUpdateStatus();
std::string readSystemUpdateStatus(const std::string& path);

Result<std::string> capabilitySystemUpdatesCheck(CapabilityPayload payload);
Result<std::string> capabilitySystemUpdatesApply(CapabilityPayload payload);

}  // namespace qm
