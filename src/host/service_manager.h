// The agent's calls into systemd: each is one "systemctl" (or "journalctl")
// run through the host command runner under the caller's time limit. Actions
// return the runner's output with its error so callers can show both.
#pragma once

#include <string_view>

#include "host/runner.h"

namespace qm {

RunOutput systemctlDaemonReload(milliseconds limit);
RunOutput systemctlEnableNow(milliseconds limit, std::string_view unit);
RunOutput systemctlEnable(milliseconds limit, std::string_view unit);
RunOutput systemctlRestart(milliseconds limit, std::string_view unit);
RunOutput systemctlReload(milliseconds limit, std::string_view unit);
// Returns once the unit's run has ended for units of type oneshot.
RunOutput systemctlStart(milliseconds limit, std::string_view unit);

// Running exactly when systemctl succeeds and prints "active".
bool systemctlIsActive(milliseconds limit, std::string_view unit);

// Free text for people: the unit's status with its last lines of log.
RunOutput systemctlStatus(milliseconds limit, std::string_view unit, int lines);
// The unit's last lines of journal.
RunOutput journalctlUnit(milliseconds limit, std::string_view unit, int lines);

}  // namespace qm
