// How the loop reacts to a control plane that keeps failing: the pause grows
// (exponential from the poll interval, with jitter, capped), the failure is
// said once when it starts instead of on every turn, a long outage or a
// refused token is said at error, and the recovery at notice.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"

namespace qm {

inline constexpr std::chrono::seconds kBackoffCap{300};
// After this long without an accepted heartbeat the outage is an error.
inline constexpr std::chrono::minutes kOutageAlarm{10};

// The pause after `failedTurns` failed turns in a row: the interval for none
// or one, then interval x 2^(n-1) capped at kBackoffCap (or the interval when
// that is longer), of which the upper half is drawn by random01 (0 to 1), so
// that agents cut off together do not come back in step. Never below the
// interval.
std::chrono::milliseconds backoffPause(std::chrono::seconds interval, int failedTurns, double random01);

// True for an answer that refuses the agent's token (401 or 403).
bool isAuthRefusal(const std::string& errorText);

struct TurnResult {
  std::optional<std::string> heartbeatError;  // the message, nothing when accepted
  std::optional<std::string> pollError;
};

struct TurnVerdict {
  std::vector<std::pair<LogLevel, std::string>> lines;  // to log, in order
  std::chrono::milliseconds pause{0};
};

class PlaneWatch {
 public:
  using Clock = std::chrono::steady_clock;
  PlaneWatch(std::chrono::seconds interval, Clock::time_point start) : interval_(interval), lastAccepted_(start) {}

  TurnVerdict afterTurn(const TurnResult& turn, Clock::time_point now, double random01);

  int failedTurns() const { return failed_; }

 private:
  std::chrono::seconds interval_;
  Clock::time_point lastAccepted_;
  Clock::time_point failingSince_{};
  int failed_ = 0;
  bool saidAuth_ = false;
  bool saidOutage_ = false;
};

}  // namespace qm
