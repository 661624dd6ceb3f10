/*
 * Tests how the agent paces its turns against the control plane and what it logs about them. Each
 * PlaneWatch test builds a watch from an interval and a start time, then feeds it turn results
 * with made-up times and jitter numbers, so no test sleeps or draws random values. The watch keeps
 * state between calls: its verdict depends on the failures and accepted heartbeats before it, so
 * the calls have to run forward in time.
 */
#include "agent/plane_watch.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = PlaneWatch::Clock;

// The full pause is the interval doubled for each failure after the first, cut at 300 s, and the
// random number picks a point between half of it and all of it. For 15 s and 6 failures the
// doubling gives 480 s, cut to 300 s, so 0.0 yields 150 s and 1.0 yields 300 s. For 1 s and 9
// failures, half of 256 s is 128 s.
TEST(BackoffPause, DoublesFromTheIntervalUpToTheCapWithJitterInTheUpperHalf) {
  struct Case {
    long interval;
    // The count of 1000 is there because plain doubling would overflow long before it; the cap has
    // to hold anyway.
    int failed;
    double random;
    long expectMs;
  } cases[] = {
      {15, 0, 0.0, 15000},    {15, 1, 0.0, 15000},    {15, 1, 1.0, 15000},  // no back-off for one failure
      {15, 2, 1.0, 30000},    {15, 2, 0.0, 15000},    {15, 2, 0.5, 22500},
      {15, 3, 1.0, 60000},    {15, 4, 1.0, 120000},   {15, 5, 1.0, 240000},
      {15, 6, 1.0, 300000},   {15, 6, 0.0, 150000},   {15, 1000, 1.0, 300000},  // capped
      {1, 2, 1.0, 2000},      {1, 10, 1.0, 300000},   {1, 9, 0.0, 128000},
      {600, 5, 1.0, 600000},  {600, 5, 0.0, 600000},  // an interval above the cap is kept
      {15, 3, 7.0, 60000},    {15, 3, -2.0, 30000},   // out-of-range random clamped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval) + " s, " + std::to_string(c.failed) + " failed, r=" + std::to_string(c.random));
    // count() drops the unit, so the result must be a duration in milliseconds for these numbers
    // to match.
    EXPECT_EQ(backoffPause(seconds(c.interval), c.failed, c.random).count(), c.expectMs);
  }
}

// The status has to be the answer's own code. The third text has 401 only in the body of a 500
// answer, and the last one never got an answer.
TEST(IsAuthRefusal, OnlyFor401And403Answers) {
  EXPECT_TRUE(isAuthRefusal("heartbeat returned 401 Unauthorized: bad token"));
  EXPECT_TRUE(isAuthRefusal("task poll returned 403 Forbidden: "));
  EXPECT_FALSE(isAuthRefusal("heartbeat returned 500 Internal Server Error: 401 tries"));
  EXPECT_FALSE(isAuthRefusal("Post \"http://cp/api/agent/heartbeat\": Connection refused"));
}

// Picks the texts of one level in their order, so a test can check errors without caring which
// warnings came along.
std::vector<std::string> texts(const TurnVerdict& v, LogLevel level) {
  std::vector<std::string> out;
  for (const auto& [l, t] : v.lines) {
    if (l == level) out.push_back(t);
  }
  return out;
}

TEST(PlaneWatch, SaysAFailureOnceThenBacksOffQuietlyAndNotesTheRecovery) {
  Clock::time_point t0{};
  PlaneWatch watch(seconds(15), t0);
  // The heartbeat error comes first, the poll error second; an empty optional means that half of
  // the turn went well.
  TurnResult down{"Post \"x\": Connection refused", "Get \"x\": Connection refused"};

  // Jitter 1.0 takes the full pause, which makes the expected pauses below exact: 15 s, 30 s, then
  // 60 s.
  TurnVerdict first = watch.afterTurn(down, t0 + seconds(15), 1.0);
  ASSERT_EQ(first.lines.size(), 2u);
  EXPECT_EQ(first.lines[0], std::make_pair(LogLevel::Warning, std::string("heartbeat failed: Post \"x\": Connection refused")));
  EXPECT_EQ(first.lines[1], std::make_pair(LogLevel::Warning, std::string("poll failed: Get \"x\": Connection refused")));
  EXPECT_EQ(first.pause, milliseconds(15000));

  TurnVerdict second = watch.afterTurn(down, t0 + seconds(30), 1.0);
  // The second failure in a row gives one line for both errors, and the error it quotes is the
  // poll's, the later of the two.
  ASSERT_EQ(second.lines.size(), 1u);
  EXPECT_EQ(second.lines[0].first, LogLevel::Warning);
  EXPECT_EQ(second.lines[0].second,
            "control plane keeps failing: backing off up to 300 s between turns, quiet until it answers "
            "(last: Get \"x\": Connection refused)");
  EXPECT_EQ(second.pause, milliseconds(30000));

  TurnVerdict third = watch.afterTurn(down, t0 + seconds(60), 1.0);
  EXPECT_TRUE(third.lines.empty());
  EXPECT_EQ(third.pause, milliseconds(60000));
  EXPECT_EQ(watch.failedTurns(), 3);

  TurnVerdict back = watch.afterTurn(TurnResult{}, t0 + seconds(120), 1.0);
  ASSERT_EQ(back.lines.size(), 1u);
  // The 105 s run from the first failed turn at 15 s to the good one at 120 s, not from the start
  // of the watch.
  EXPECT_EQ(back.lines[0], std::make_pair(LogLevel::Notice, std::string("control plane answers again after 3 failed turns (105 s)")));
  EXPECT_EQ(back.pause, milliseconds(15000));
  EXPECT_EQ(watch.failedTurns(), 0);

  // A later single failure is said again, as a new start; its end, a blip,
  // is not.
  EXPECT_EQ(watch.afterTurn(down, t0 + seconds(135), 1.0).lines.size(), 2u);
  EXPECT_TRUE(watch.afterTurn(TurnResult{}, t0 + seconds(150), 1.0).lines.empty());
}

TEST(PlaneWatch, TenMinutesWithoutAnAcceptedHeartbeatIsAnErrorOnce) {
  Clock::time_point t0{};
  PlaneWatch watch(seconds(15), t0);
  TurnResult down{"Post \"x\": Connection refused", std::nullopt};
  int errors = 0;
  Clock::time_point firstError{};
  // 120 failed turns in a row, three times the span that raises the alarm, so a repeated alarm
  // would show in the count.
  for (int s = 15; s <= 1800; s += 15) {
    TurnVerdict v = watch.afterTurn(down, t0 + seconds(s), 0.5);
    std::vector<std::string> e = texts(v, LogLevel::Error);
    if (!e.empty() && errors == 0) {
      firstError = t0 + seconds(s);
      // Turn 40 is the first to reach the limit: 40 times 15 s is 600 s.
      EXPECT_EQ(e[0], "no heartbeat accepted for 600 s (40 failed turns; last: Post \"x\": Connection refused)");
    }
    errors += static_cast<int>(e.size());
  }
  EXPECT_EQ(errors, 1);
  // The limit is inclusive, and with no heartbeat ever accepted the time counts from the start
  // given to the constructor.
  EXPECT_EQ(firstError, t0 + seconds(600));
}

TEST(PlaneWatch, ARefusedTokenIsAnErrorAtOnce) {
  Clock::time_point t0{};
  PlaneWatch watch(seconds(15), t0);
  TurnResult refused{"heartbeat returned 401 Unauthorized: invalid token", "task poll returned 401 Unauthorized: invalid token"};
  TurnVerdict v = watch.afterTurn(refused, t0 + seconds(15), 0.0);
  // Both halves were refused, yet there is one error line and it quotes the poll.
  EXPECT_EQ(texts(v, LogLevel::Error),
            std::vector<std::string>{"control plane refuses the agent token; check QUILLMERE_AGENT_TOKEN "
                                     "(task poll returned 401 Unauthorized: invalid token)"});
  // The refusal is an error on the first turn only; repeating it would fill the log while the
  // token stays wrong.
  EXPECT_TRUE(texts(watch.afterTurn(refused, t0 + seconds(30), 0.0), LogLevel::Error).empty());
}

TEST(PlaneWatch, AFailedPollAloneStillCounts) {
  Clock::time_point t0{};
  PlaneWatch watch(seconds(15), t0);
  TurnResult pollOnly{std::nullopt, "task poll returned 500 Internal Server Error: boom"};
  TurnVerdict v = watch.afterTurn(pollOnly, t0 + seconds(15), 0.0);
  EXPECT_EQ(texts(v, LogLevel::Warning),
            std::vector<std::string>{"poll failed: task poll returned 500 Internal Server Error: boom"});
  EXPECT_EQ(watch.failedTurns(), 1);
  // The heartbeats are accepted: no outage alarm, however long.
  for (int s = 30; s <= 1800; s += 15) EXPECT_TRUE(texts(watch.afterTurn(pollOnly, t0 + seconds(s), 0.0), LogLevel::Error).empty());
}

}  // namespace
}  // namespace qm
