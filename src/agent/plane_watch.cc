/*
 * Decides after each turn of the loop how long to pause and what to log. The caller passes a
 * turn's result to PlaneWatch::afterTurn along with the time and a random number, so the code
 * reads no clock and draws nothing itself. A failure count, two times and two "already said" flags
 * carry over between turns. They keep a long outage down to a few log lines until a turn succeeds
 * in full and resets the count and the flags.
 */
#include "agent/plane_watch.h"

#include <algorithm>
#include <cmath>

namespace qm {

// With an interval of 15 s and four failed turns the loop doubles three times, 15 to 30 to 60 to
// 120 s, and the jitter picks a pause between 60 and 120 s. With six it reaches 480 s, which is
// cut to 300 s, so the pause is 150 to 300 s.
std::chrono::milliseconds backoffPause(std::chrono::seconds interval, int failedTurns, double random01) {
  using std::chrono::milliseconds;
  milliseconds base = interval;
  if (failedTurns <= 1) return base;
  milliseconds cap = std::max<milliseconds>(kBackoffCap, interval);
  // Doubling stops at the cap; no shift can overflow.
  milliseconds grown = base;
  for (int n = 1; n < failedTurns && grown < cap; ++n) grown *= 2;
  grown = std::min(grown, cap);
  double r = std::clamp(random01, 0.0, 1.0);
  auto jittered = milliseconds(static_cast<long long>(std::llround(grown.count() * (0.5 + 0.5 * r))));
  // Half of the grown pause can be below the interval: at 200 s the cap gives 150 to 300 s, and
  // this lifts the low end to 200 s.
  return std::max<milliseconds>(jittered, base);
}

// Depends on the wording of the error text. The spaces on both sides keep a longer number such as
// 4011 from matching.
bool isAuthRefusal(const std::string& errorText) {
  return errorText.find(" returned 401 ") != std::string::npos ||
         errorText.find(" returned 403 ") != std::string::npos;
}

TurnVerdict PlaneWatch::afterTurn(const TurnResult& turn, Clock::time_point now, double random01) {
  TurnVerdict verdict;
  auto seconds = [](Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
  };
  // Set even when the poll failed, so failing polls alone do not raise the outage alarm while
  // heartbeats are accepted.
  if (!turn.heartbeatError) lastAccepted_ = now;
  if (!turn.heartbeatError && !turn.pollError) {
    // A single failed turn was said in full; only a said outage gets its end.
    if (failed_ > 1) {
      verdict.lines.emplace_back(LogLevel::Notice, "control plane answers again after " + std::to_string(failed_) +
                                                       " failed turns (" + seconds(now - failingSince_) + ")");
    }
    failed_ = 0;
    saidAuth_ = saidOutage_ = false;
    verdict.pause = interval_;
    return verdict;
  }
  if (++failed_ == 1) failingSince_ = now;
  // At least one error is set here, since the success path has returned; the poll's error wins
  // when both are.
  const std::string& last = turn.pollError ? *turn.pollError : *turn.heartbeatError;
  verdict.pause = backoffPause(interval_, failed_, random01);
  if (failed_ == 1) {
    // The first failed turn says what failed, as every turn used to.
    if (turn.heartbeatError) verdict.lines.emplace_back(LogLevel::Warning, "heartbeat failed: " + *turn.heartbeatError);
    if (turn.pollError) verdict.lines.emplace_back(LogLevel::Warning, "poll failed: " + *turn.pollError);
  } else if (failed_ == 2) {
    verdict.lines.emplace_back(LogLevel::Warning, "control plane keeps failing: backing off up to " +
                                                      std::to_string(kBackoffCap.count()) +
                                                      " s between turns, quiet until it answers (last: " + last + ")");
  }
  bool refused = (turn.heartbeatError && isAuthRefusal(*turn.heartbeatError)) ||
                 (turn.pollError && isAuthRefusal(*turn.pollError));
  if (refused && !saidAuth_) {
    saidAuth_ = true;
    verdict.lines.emplace_back(LogLevel::Error,
                               "control plane refuses the agent token; check QUILLMERE_AGENT_TOKEN (" + last + ")");
  }
  // Until a heartbeat is accepted, lastAccepted_ is the start time, so an agent that never gets
  // through raises this too.
  if (now - lastAccepted_ >= kOutageAlarm && !saidOutage_) {
    saidOutage_ = true;
    verdict.lines.emplace_back(LogLevel::Error, "no heartbeat accepted for " + seconds(now - lastAccepted_) + " (" +
                                                    std::to_string(failed_) + " failed turns; last: " + last + ")");
  }
  return verdict;
}

}  // namespace qm
