/*
 * Turns SIGTERM, SIGINT and SIGHUP into state that ordinary code can poll. The handler only counts
 * the signal and writes to a pipe, whose read end wakes a waiting poll. It does not read the
 * clock: noticeStop does, so the grace starts at the first stopRequested or untilGraceOver call
 * after the signal, not at its arrival.
 */
#include "host/stop_request.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t gSignals = 0;  // signals seen; written by the handler only
volatile sig_atomic_t gLastSignal = 0;
int gPipe[2] = {-1, -1};
// The time the loop's thread first saw the stop; the grace counts from it.
bool gSeen = false;
Clock::time_point gSeenAt{};
bool gInterrupted = false;
bool gInCommand = false;

void onStopSignal(int sig) {
  int saved = errno;
  gLastSignal = sig;
  // Callers distinguish only zero, one and more than one signal, so the cap loses nothing and
  // keeps the counter from overflowing.
  if (gSignals < 1000) gSignals = gSignals + 1;
  if (gPipe[1] >= 0) (void)!::write(gPipe[1], "s", 1);
  errno = saved;
}

void noticeStop() {
  if (!gSeen && gSignals > 0) {
    gSeen = true;
    gSeenAt = Clock::now();
  }
}

}  // namespace

void installStopHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // Non-blocking on both ends: a full pipe cannot stall the handler, and drainStopPipe ends once
  // the pipe is empty. Without a pipe the flags still work.
  if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) gPipe[0] = gPipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

bool stopRequested() {
  noticeStop();
  return gSignals > 0;
}

std::string stopSignalName() {
  int sig = gLastSignal;
  const char* d = sig > 0 ? strsignal(sig) : nullptr;
  std::string name = d != nullptr ? d : "no signal";
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::chrono::milliseconds untilGraceOver() {
  noticeStop();
  if (!gSeen) return std::chrono::hours(24 * 365);
  if (gSignals > 1) return std::chrono::milliseconds(0);
  auto left = gSeenAt + kStopGrace - Clock::now();
  if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
  // Rounded up because zero means the grace is over: 0.4 ms left gives 1, not 0.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

bool stopGraceOver() { return stopRequested() && untilGraceOver().count() == 0; }

int stopWakeFd() { return gPipe[0]; }

void drainStopPipe() {
  if (gPipe[0] < 0) return;
  char buf[64];
  while (::read(gPipe[0], buf, sizeof buf) > 0) {
  }
}

CommandRunningScope::CommandRunningScope() { gInCommand = true; }
CommandRunningScope::~CommandRunningScope() { gInCommand = false; }
bool commandRunning() { return gInCommand; }

void noteInterruptedByStop() { gInterrupted = true; }

bool takeInterruptedByStop() {
  bool was = gInterrupted;
  gInterrupted = false;
  return was;
}

void requestStopForTest() { onStopSignal(SIGTERM); }

void resetStopForTest() {
  gSignals = 0;
  gLastSignal = 0;
  gSeen = false;
  gInterrupted = false;
  drainStopPipe();
}

}  // namespace qm
