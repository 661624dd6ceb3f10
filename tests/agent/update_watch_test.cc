/*
 * Tests how the first accepted heartbeat settles a self-update through two marker files in a state
 * directory. A pending marker that was there when the watch was built is removed as confirmed; a
 * failed marker is turned into a message and removed. The order of writing the marker and building
 * the watch is therefore part of each test.
 */
#include "agent/update_watch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qm {
namespace {

namespace fs = std::filesystem;

class UpdateWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so it needs a writable string.
    std::string pattern = (fs::temp_directory_path() / "qm-update-watch-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the text is on disk before a watch
  // looks for it.
  void put(const char* name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  bool has(const char* name) const { return fs::exists(dir_ / name); }

  fs::path dir_;
};

TEST_F(UpdateWatchTest, FirstAcceptedHeartbeatConfirmsTheUpdate) {
  put("update-pending", "version 9.9.9\nprevious 0.3.36\nstart 100\n");
  UpdateWatch watch(dir_.string());

  EXPECT_EQ(watch.heartbeatAccepted(), "");
  EXPECT_FALSE(has("update-pending"));
}

TEST_F(UpdateWatchTest, RestoredProgramReportsTheFailedVersionOnce) {
  put("update-failed", "version 9.9.9\nprevious 0.3.36\n");
  UpdateWatch watch(dir_.string());

  EXPECT_EQ(watch.heartbeatAccepted(),
            "heartbeat sent; self-update to 9.9.9 failed to start, previous version restored");
  EXPECT_FALSE(has("update-failed"));
  // A marker that turns up after the first heartbeat is not reported by this watch.
  put("update-failed", "version 1.0.0\n");
  EXPECT_EQ(watch.heartbeatAccepted(), "");
}

TEST_F(UpdateWatchTest, ReportWithoutAVersionStillSaysSo) {
  put("update-failed", "garbage");
  EXPECT_EQ(UpdateWatch(dir_.string()).heartbeatAccepted(),
            "heartbeat sent; self-update to ? failed to start, previous version restored");
}

TEST_F(UpdateWatchTest, OwnSelfUpdateIsNotConfirmedByTheOldProgram) {
  UpdateWatch watch(dir_.string());
  // This program's own self-update wrote the marker after it started; its
  // next heartbeat (the restart did not happen) must leave it for the new one.
  put("update-pending", "version 9.9.9\nprevious 0.3.36\n");

  EXPECT_EQ(watch.heartbeatAccepted(), "");
  EXPECT_TRUE(has("update-pending"));
}

TEST_F(UpdateWatchTest, NothingToDoWithoutState) {
  EXPECT_EQ(UpdateWatch((dir_ / "missing").string()).heartbeatAccepted(), "");
}

}  // namespace
}  // namespace qm
