#include "host/stop_request.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "host/process.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

class StopRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    installStopHandlers();
    resetStopForTest();
  }
  void TearDown() override { resetStopForTest(); }
};

TEST_F(StopRequest, NothingAskedLeavesCommandsAlone) {
  EXPECT_FALSE(stopRequested());
  EXPECT_FALSE(stopGraceOver());
  ProcessRequest request{.program = "/bin/sh", .args = {"-c", "echo ran"}, .limit = std::chrono::seconds(10)};
  ProcessOutcome o = runProcess(request);
  EXPECT_FALSE(o.stopped);
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.out.cut(), "ran\n");
  EXPECT_FALSE(takeInterruptedByStop());
}

TEST_F(StopRequest, ASignalStartsTheGraceWithoutEndingTheCommand) {
  ::raise(SIGTERM);  // the handler, not the default action
  EXPECT_TRUE(stopRequested());
  EXPECT_FALSE(stopGraceOver());
  EXPECT_GT(untilGraceOver(), kStopGrace - std::chrono::seconds(5));
  EXPECT_EQ(stopSignalName(), "terminated");
  // Within the grace a command runs to its end.
  ProcessRequest request{.program = "/bin/sh", .args = {"-c", "sleep 0.2; echo finished"},
                         .limit = std::chrono::seconds(10)};
  ProcessOutcome o = runProcess(request);
  EXPECT_FALSE(o.stopped);
  EXPECT_EQ(o.out.cut(), "finished\n");
}

TEST_F(StopRequest, ASecondSignalEndsTheCommandsWholeGroup) {
  // The command leaves a second sleeper in its group holding the pipes; both
  // go, and the wait does not last the 60 s of either.
  bool asked = false;
  OutputSink sink = [&](std::string_view piece) {
    if (!asked && piece.find("started") != std::string_view::npos) {
      asked = true;
      requestStopForTest();
      requestStopForTest();
    }
  };
  ProcessRequest request{.program = "/bin/sh",
                         .args = {"-c", "sleep 60 & echo started; sleep 60"},
                         .limit = std::chrono::seconds(120),
                         .outputSink = &sink};
  Clock::time_point start = Clock::now();
  ProcessOutcome o = runProcess(request);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(asked);
  EXPECT_TRUE(o.stopped);
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.termSignal, SIGTERM);
  EXPECT_TRUE(takeInterruptedByStop());

  // After the grace nothing new starts.
  ProcessOutcome next = runProcess({.program = "/bin/true", .limit = std::chrono::seconds(10)});
  EXPECT_TRUE(next.stopped);
  ASSERT_TRUE(next.startError);
  EXPECT_EQ(next.startError->message(), "interrupted: the agent is stopping");
}

}  // namespace
}  // namespace qm
