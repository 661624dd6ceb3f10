/*
 * Builds the argument list for each systemd operation and runs it through the command runner.
 * Nothing is kept between calls, so each one asks systemd afresh.
 */
#include "host/service_manager.h"

#include <string>

#include "base/text.h"

namespace qm {
namespace {

RunOutput systemctl(milliseconds limit, Args args) { return runCommand(limit, "systemctl", args); }

}  // namespace

RunOutput systemctlDaemonReload(milliseconds limit) { return systemctl(limit, {"daemon-reload"}); }

RunOutput systemctlEnableNow(milliseconds limit, std::string_view unit) {
  // Enabling alone affects later boots; --now also starts the unit at once.
  return systemctl(limit, {"enable", "--now", std::string(unit)});
}

RunOutput systemctlEnable(milliseconds limit, std::string_view unit) {
  return systemctl(limit, {"enable", std::string(unit)});
}

RunOutput systemctlRestart(milliseconds limit, std::string_view unit) {
  return systemctl(limit, {"restart", std::string(unit)});
}

RunOutput systemctlReload(milliseconds limit, std::string_view unit) {
  return systemctl(limit, {"reload", std::string(unit)});
}

RunOutput systemctlStart(milliseconds limit, std::string_view unit) {
  return systemctl(limit, {"start", std::string(unit)});
}

bool systemctlIsActive(milliseconds limit, std::string_view unit) {
  RunOutput r = systemctl(limit, {"is-active", std::string(unit)});
  // A timeout, a missing systemctl and a stopped unit all read as not active. Trimming guards the
  // exact comparison against a trailing line break.
  return r.ok() && trimSpace(r.output) == "active";
}

RunOutput systemctlStatus(milliseconds limit, std::string_view unit, int lines) {
  // systemctl status exits non-zero for a stopped unit, so an error here can accompany perfectly
  // useful text.
  return systemctl(limit, {"status", std::string(unit), "--no-pager", "-n", std::to_string(lines)});
}

RunOutput journalctlUnit(milliseconds limit, std::string_view unit, int lines) {
  return runCommand(limit, "journalctl",
                    Args{"-u", std::string(unit), "-n", std::to_string(lines), "--no-pager"});
}

}  // namespace qm
