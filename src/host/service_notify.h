// Messages to the service manager that started the agent, in systemd's
// notification protocol (one datagram per message on $NOTIFY_SOCKET): READY=1
// once the configuration is read, WATCHDOG=1 while the agent makes progress,
// and STATUS= with the last heartbeat and task. Outside systemd (no
// NOTIFY_SOCKET) every call does nothing.
//
// What a watchdog ping proves: the agent's one thread came back from a step
// of its work (a heartbeat, a poll, a command, a result post, an archive
// entry, a pause slice), or is waiting on a program or a transfer under a
// time limit that it enforces itself and that has not passed. A deadlock, a
// system call that never returns, or a stopped process sends none, and the
// service manager restarts the agent after WatchdogSec=. No thread pings on a
// timer of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

struct NotifySettings {
  std::string socket;  // "" when not started by a service manager that listens
  std::chrono::microseconds watchdog{0};  // zero when no watchdog watches this process
};

// From the values of NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (null when
// unset). The socket is a path or an abstract name ("@..."); a watchdog set
// for another process (WATCHDOG_PID) is not ours.
NotifySettings notifySettingsFrom(const char* socket, const char* watchdogUsec, const char* watchdogPid, pid_t self);

// Sends one message to the socket named as in NOTIFY_SOCKET.
Status sendNotify(std::string_view socketName, std::string_view message);

// Pings the watchdog at most once per period (a quarter of its limit).
class ServiceNotifier {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ServiceNotifier(NotifySettings settings) : settings_(std::move(settings)) {}

  void ready();
  // STATUS=: the one-line state `systemctl status` shows.
  void status(std::string_view text);
  void stopping();
  // Returns true when a ping went out.
  bool progress(Clock::time_point now);
  // How often a long wait should wake to report progress; zero without a watchdog.
  std::chrono::milliseconds period() const;

 private:
  NotifySettings settings_;
  bool pinged_ = false;
  Clock::time_point lastPing_{};
};

// The agent's notifier. takeServiceNotifySettings reads the three variables
// once and removes them from the environment, so that no program the agent
// starts can speak for it; call it before anything else starts.
void takeServiceNotifySettings();
void notifyReady();
void notifyStatus(std::string_view text);
void notifyStopping();
void watchdogProgress();
std::chrono::milliseconds watchdogPeriod();

// Sleeps for the whole pause, waking each watchdog period to report progress;
// a stop request ends it early.
void pauseWithWatchdog(std::chrono::milliseconds pause);

}  // namespace qm
