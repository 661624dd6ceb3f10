// The pending-updates figure reruns the simulation exactly when a fresh run
// could print something else: an input changed or the safety interval passed.
#include "host/pending_updates_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WatchTest : public ::testing::Test {
 protected:
  WatchTest() {
    dir_.write("status", "Package: a\n");
    dir_.write("lists/deb_Packages", "Package: a\nVersion: 1\n");
    dir_.write("etc/apt/sources.list.d/local.list", "deb file:/repo ./\n");
  }

  std::vector<fs::path> inputs() const {
    return {dir_.path() / "status", dir_.path() / "lists", dir_.path() / "pkgcache.bin",
            dir_.path() / "etc/apt"};
  }

  PendingUpdatesWatch watch() {
    return PendingUpdatesWatch({
        .inputs = inputs(),
        .simulate = [this]() -> std::optional<std::int64_t> {
          ++runs_;
          return result_;
        },
        .fallback = [this] {
          ++fallbacks_;
          return std::int64_t{-1};
        },
        .maxAge = 10min,
    });
  }

  // A modification time of its own, whatever the file system's clock.
  void setMtime(const std::string& rel, time_t when) {
    struct utimbuf times {when, when};
    ASSERT_EQ(::utime((dir_.path() / rel).c_str(), &times), 0);
  }

  test::TempDir dir_;
  int runs_ = 0;
  int fallbacks_ = 0;
  std::optional<std::int64_t> result_ = 3;
};

TEST_F(WatchTest, FingerprintFollowsEveryKindOfChange) {
  const std::string before = inputsFingerprint(inputs());
  ASSERT_EQ(before.size(), 64u);
  EXPECT_EQ(inputsFingerprint(inputs()), before) << "nothing changed";

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Change> changes = {
      {"list rewritten with another size", [&] { dir_.write("lists/deb_Packages", "Package: a\nVersion: 2\n\n"); }},
      {"same size, other time", [&] { setMtime("lists/deb_Packages", 1000000); }},
      {"status file touched", [&] { setMtime("status", 2000000); }},
      {"package cache appears", [&] { dir_.write("pkgcache.bin", "x"); }},
      {"source added deep in /etc/apt", [&] { dir_.write("etc/apt/sources.list.d/more.list", "deb x ./\n"); }},
      {"source removed", [&] { fs::remove(dir_.path() / "etc/apt/sources.list.d/local.list"); }},
      {"status replaced by rename", [&] {
         dir_.write("status-new", "Package: b\n");
         setMtime("status-new", 2000000);
         fs::rename(dir_.path() / "status-new", dir_.path() / "status");
       }},
  };
  std::string last = before;
  for (const Change& change : changes) {
    change.make();
    const std::string now = inputsFingerprint(inputs());
    EXPECT_NE(now, last) << change.what;
    last = now;
  }
}

TEST_F(WatchTest, UnchangedInputsReuseTheLastCount) {
  PendingUpdatesWatch w = watch();
  const auto start = PendingUpdatesWatch::Clock::now();
  EXPECT_EQ(w.current(start), 3);
  result_ = 7;  // what a rerun would say; it must not be asked
  EXPECT_EQ(w.current(start + 1s), 3);
  EXPECT_EQ(w.current(start + 9min), 3);
  EXPECT_EQ(runs_, 1);
}

TEST_F(WatchTest, ChangedInputOrAgeRunsAgain) {
  PendingUpdatesWatch w = watch();
  const auto start = PendingUpdatesWatch::Clock::now();
  EXPECT_EQ(w.current(start), 3);

  result_ = 4;
  dir_.write("lists/deb_Packages", "Package: a\nVersion: 1\n\nPackage: b\nVersion: 1\n");
  EXPECT_EQ(w.current(start + 1s), 4);
  EXPECT_EQ(runs_, 2);

  result_ = 5;
  EXPECT_EQ(w.current(start + 1s + 10min), 5) << "older than the safety interval";
  EXPECT_EQ(runs_, 3);
}

// A simulation past its time limit on a slow host would fail the same way on
// the same inputs, so it waits for a change or the interval as well; the
// fallback answers meanwhile, asked anew every turn.
TEST_F(WatchTest, FailedSimulationWaitsForAChange) {
  PendingUpdatesWatch w = watch();
  const auto start = PendingUpdatesWatch::Clock::now();
  result_ = std::nullopt;
  EXPECT_EQ(w.current(start), -1);
  EXPECT_EQ(w.current(start + 1s), -1);
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(fallbacks_, 2);

  result_ = 2;
  EXPECT_EQ(w.current(start + 10min), 2) << "older than the safety interval";
  EXPECT_EQ(runs_, 2);

  result_ = std::nullopt;
  dir_.write("status", "Package: a\nPackage: b\n");
  EXPECT_EQ(w.current(start + 10min + 1s), -1) << "a changed input runs it again";
  EXPECT_EQ(runs_, 3);
}

}  // namespace
}  // namespace qm
