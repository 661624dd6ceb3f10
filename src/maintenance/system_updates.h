// Operating-system updates: the check refreshes the package lists and reports
// the pending upgrades; the apply starts the installer's update unit, waits
// for it, and passes on the status file it leaves behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

inline constexpr std::string_view kSystemUpdateUnit = "quillmere-system-update.service";
inline constexpr std::string_view kSystemUpdateUnitFile = "/etc/systemd/system/quillmere-system-update.service";
inline constexpr std::string_view kSystemUpdateStatusFile = "/var/lib/quillmere/system-updates/status.json";

// "name installed -> candidate" for each "Inst" line of an apt-get -s upgrade
// run, at most 80 lines; the fields as the simulation prints them.
std::string aptUpgradeList(std::string_view simulation);

std::string systemUpdatesCheckReport(std::int64_t pending, bool reboot, std::string_view list);
std::string systemUpdatesApplyReport(std::string_view status, std::int64_t pending, bool reboot);

// The status file's trimmed text, or the unavailable / empty forms naming it.
std::string readSystemUpdateStatus();
std::string readSystemUpdateStatus(const std::string& path);

Result<std::string> capabilitySystemUpdatesCheck(CapabilityPayload payload);
Result<std::string> capabilitySystemUpdatesApply(CapabilityPayload payload);

}  // namespace qm
