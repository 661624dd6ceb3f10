// A stop asked of the agent from outside (SIGTERM, SIGINT, SIGHUP). The
// handler only sets flags and writes one byte to a pipe; everything else
// happens on the loop's thread: no new task is claimed, the running command
// may finish within kStopGrace, and after that the runner ends the command's
// process group. A second signal ends the grace at once.
#pragma once

#include <chrono>
#include <string>

namespace qm {

// The one place the grace is set. The unit's TimeoutStopSec= is a little
// longer, so that the interrupted command's result can still be posted.
inline constexpr std::chrono::seconds kStopGrace{90};

// After the grace, how long a command's group has between SIGTERM and SIGKILL.
inline constexpr std::chrono::seconds kStopKillDelay{5};

// Installs the handlers (once; later calls do nothing).
void installStopHandlers();

bool stopRequested();
// "terminated", "interrupt", "hangup": the last stop signal, for the log.
std::string stopSignalName();
// True once the grace has passed or a second signal came.
bool stopGraceOver();
// The read end of the wake-up pipe (non-blocking), -1 before installation; a
// wait that polls it wakes when a signal comes. Drain it with drainStopPipe.
int stopWakeFd();
void drainStopPipe();
// How long until the grace is over; zero when it is, a large value when no
// stop was asked for.
std::chrono::milliseconds untilGraceOver();

// Set while a task's command runs: only then does the grace end transfers
// (a result post after the grace must still go out).
class CommandRunningScope {
 public:
  CommandRunningScope();
  ~CommandRunningScope();
  CommandRunningScope(const CommandRunningScope&) = delete;
  CommandRunningScope& operator=(const CommandRunningScope&) = delete;
};
bool commandRunning();

// Marks that the runner ended a command because of the stop; the task flow
// reads and clears it for each command.
void noteInterruptedByStop();
bool takeInterruptedByStop();

// For tests: asks for a stop as a signal would, and forgets it again.
void requestStopForTest();
void resetStopForTest();

}  // namespace qm
