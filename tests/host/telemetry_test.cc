/*
 * Checks the readings behind the server's status record and the JSON written from it. The readers
 * take a path, so most tests hand them small files imitating /proc, mail queue directories or a
 * marker file. A reading that cannot be made comes back as zero instead of an error, apart from
 * the CPU sample, which carries an ok flag. The last tests fix the order of keys and the form of
 * numbers in the output.
 */
#include "host/telemetry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace qm {
namespace {

using test::TempDir;

TEST(CPUStatTest, ReadsIdleAndTotalFromAggregateLine) {
  TempDir dir;
  auto stat = dir.write("stat", "cpu  10 20 30 40 50 6 7 8 0 0\ncpu0 1 2 3 4 5\n");
  CPUStat s = readCPUStatFrom(stat);
  ASSERT_TRUE(s.ok);
  // Idle is the fourth and fifth numbers together, 40 + 50 = 90. The total adds every number on
  // the aggregate line: 10 + 20 + 30 + 40 + 50 + 6 + 7 + 8 = 171.
  EXPECT_EQ(s.idle, 90u);
  EXPECT_EQ(s.total, 171u);
}

TEST(CPUStatTest, BadSamplesFail) {
  struct Case {
    const char* name;
    const char* content;
  };
  // At least five numbers are needed, since the fifth is part of idle. The aggregate line must
  // also be the first one.
  const Case cases[] = {
      {"four numbers", "cpu  10 20 30 40\n"},
      {"not a number", "cpu  10 20 30 40 x\n"},
      {"negative", "cpu  10 20 30 40 -5\n"},
      {"per-cpu line first", "cpu0 10 20 30 40 50\n"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto stat = dir.write("stat", c.content);
    EXPECT_FALSE(readCPUStatFrom(stat).ok) << c.name;
  }
  EXPECT_FALSE(readCPUStatFrom("/nonexistent/stat").ok);
}

TEST(CPUPercentTest, FailedSampleGivesZero) {
  TempDir dir;
  auto stat = dir.write("stat", "cpu  10 20 30 40\n");
  EXPECT_EQ(readCPUPercentFrom(stat), 0);
}

TEST(CPUPercentTest, IdenticalSamplesGiveZero) {
  TempDir dir;
  auto stat = dir.write("stat", "cpu  10 20 30 40 50 6 7\n");
  // Both samples read the same file, so the total does not advance and there is no interval to
  // divide by.
  EXPECT_EQ(readCPUPercentFrom(stat), 0);
}

TEST(CPUPercentTest, BusyShareBetweenSamples) {
  CPUStat first{.idle = 100, .total = 1000, .ok = true};
  CPUStat second{.idle = 125, .total = 1100, .ok = true};
  // The total grew by 100 and idle by 25, so 75 of 100 ticks were busy.
  EXPECT_DOUBLE_EQ(cpuPercentBetween(first, second), 75);
  CPUStat allIdle{.idle = 200, .total = 1100, .ok = true};
  EXPECT_EQ(cpuPercentBetween(first, allIdle), 0);
}

TEST(RAMPercentTest, Table) {
  struct Case {
    const char* name;
    const char* content;
    double want;
  };
  // The result is 100 * (total - available) / total: (1000 - 250) / 1000 gives 75. A missing
  // MemAvailable counts as 0 and so gives 100, a missing total gives 0, and more available than
  // total is held at 0. Lines without a usable number leave the earlier value alone, and the unit
  // is optional.
  const Case cases[] = {
      {"normal", "MemTotal:       1000 kB\nMemFree:  100 kB\nMemAvailable:    250 kB\n", 75},
      {"no MemAvailable", "MemTotal:       1000 kB\nMemFree:  100 kB\n", 100},
      {"no MemTotal", "MemFree:  100 kB\nMemAvailable:    250 kB\n", 0},
      {"later line wins", "MemTotal: 10 kB\nMemAvailable: 5 kB\nMemTotal: 1000 kB\nMemAvailable: 900 kB\n",
       10},
      {"bad lines skipped", "MemTotal:\nMemTotal: lots\nMemTotal: 200 kB\nMemAvailable: 50\n", 75},
      {"available above total", "MemTotal: 100 kB\nMemAvailable: 400 kB\n", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto meminfo = dir.write("meminfo", c.content);
    EXPECT_DOUBLE_EQ(readRAMPercentFrom(meminfo), c.want) << c.name;
  }
  EXPECT_EQ(readRAMPercentFrom("/nonexistent/meminfo"), 0);
}

TEST(LoadAverageTest, FirstFieldOrZero) {
  struct Case {
    const char* content;
    double want;
  };
  // Only the first field counts: a bad one gives 0 even when a good number follows it.
  const Case cases[] = {
      {"0.52 0.58 0.59 1/467 12345\n", 0.52},
      {"3 2 1 1/1 1\n", 3},
      {"high 0.58\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto loadavg = dir.write("loadavg", c.content);
    EXPECT_DOUBLE_EQ(readLoadAverageFrom(loadavg), c.want) << c.content;
  }
  EXPECT_EQ(readLoadAverageFrom("/nonexistent/loadavg"), 0);
}

TEST(StoragePercentTest, RootIsWithinRangeAndMissingPathIsZero) {
  double root = readStoragePercent("/");
  // The real value depends on the machine, so only its range can be checked.
  EXPECT_GE(root, 0);
  EXPECT_LE(root, 100);
  EXPECT_EQ(readStoragePercent("/nonexistent/path/for/statvfs"), 0);
}

TEST(ParseFirstIntTest, Table) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // Text is split at blanks, and punctuation around a word is stripped before the whole word must
  // parse. So "(12)" gives 12, while "1x", "+-3" and a number too large for 64 bits are passed
  // over for the next word.
  const Case cases[] = {
      {"12", 12},
      {"(12)", 12},
      {"abc 7", 7},
      {"-3,", -3},
      {"+4", 4},
      {"", 0},
      {"x y", 0},
      {"  \n 12 upgraded, 0 newly installed", 12},
      {"1x 5", 5},
      {"((,9,))", 9},
      {"99999999999999999999 8", 8},
      {"+-3 2", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseFirstInt(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(MailQueueTest, CountsRegularFilesAtAnyDepth) {
  TempDir dir;
  dir.write("active/A1", "x");
  dir.write("active/A2", "x");
  dir.write("deferred/3/3F1", "x");
  dir.write("deferred/3/3F2", "x");
  dir.write("deferred/C/deep/C1", "x");
  std::filesystem::create_directories(dir.path() / "hold/empty");
  // Links are neither counted nor followed, even to a directory full of files.
  dir.write("elsewhere/E1", "x");
  dir.write("elsewhere/E2", "x");
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "active/linkdir");
  std::filesystem::create_symlink(dir.path() / "elsewhere/E1", dir.path() / "hold/linkfile");
  ASSERT_EQ(mkfifo((dir.path() / "hold/fifo").c_str(), 0600), 0);

  std::vector<std::filesystem::path> queues = {
      dir.path() / "active", dir.path() / "deferred", dir.path() / "hold", dir.path() / "incoming"};
  // Counted are A1, A2, 3F1, 3F2 and C1. The links and the fifo are not regular files, and the
  // "incoming" directory does not exist.
  EXPECT_EQ(readMailQueue(queues), 5);
}

TEST(MailQueueTest, MissingDirectoriesAddNothing) {
  TempDir dir;
  EXPECT_EQ(readMailQueue({dir.path() / "active", dir.path() / "deferred"}), 0);
  dir.write("incoming/I1", "x");
  EXPECT_EQ(readMailQueue({dir.path() / "missing", dir.path() / "incoming"}), 1);
}

TEST(MailQueueTest, UnreadableSubdirectoryIsSkipped) {
  // Permission bits do not stop root, so the locked directory would be read and the count would be
  // 2.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  TempDir dir;
  dir.write("active/A1", "x");
  dir.write("active/locked/L1", "x");
  std::filesystem::permissions(dir.path() / "active/locked", std::filesystem::perms::none);
  EXPECT_EQ(readMailQueue({dir.path() / "active"}), 1);
  // Access is given back so that the file inside can be deleted when the directory is cleaned up.
  std::filesystem::permissions(dir.path() / "active/locked", std::filesystem::perms::owner_all);
}

TEST(RebootRequiredTest, MarkerFilePresentIsTrue) {
  TempDir dir;
  auto marker = dir.write("reboot-required", "*** System restart required ***\n");
  // PATH holds nothing, so only the marker can give the answer.
  test::ScopedPath path((dir.path() / "nothing-here").string());
  EXPECT_TRUE(readRebootRequired(marker));
}

TEST(TelemetryJsonTest, KeysInWireOrderAndShortestNumbers) {
  ServerTelemetry t;
  t.publicIp = "203.0.113.7";
  t.cpuPercent = 12.5;
  t.ramPercent = 0.1;
  t.storagePercent = 100;
  // A third has no exact decimal form; the writer uses the fewest digits that read back as the
  // same double, here sixteen. By the same rule 100 is written without a decimal point.
  t.loadAverage = 1.0 / 3.0;
  t.mailQueue = 4;
  t.pendingUpdates = 12;
  t.rebootRequired = true;
  JsonWriter w;
  writeTelemetry(w, t);
  EXPECT_EQ(w.str(),
            "{\"publicIp\":\"203.0.113.7\",\"cpuPercent\":12.5,\"ramPercent\":0.1,"
            "\"storagePercent\":100,\"loadAverage\":0.3333333333333333,\"mailQueue\":4,"
            "\"pendingUpdates\":12,\"rebootRequired\":true}");
}

TEST(TelemetryJsonTest, EmptyRecordWritesEveryKey) {
  JsonWriter w;
  // Default values are written out and not left off, so a reader finds the same eight keys in
  // every record.
  writeTelemetry(w, ServerTelemetry{});
  EXPECT_EQ(w.str(),
            "{\"publicIp\":\"\",\"cpuPercent\":0,\"ramPercent\":0,\"storagePercent\":0,"
            "\"loadAverage\":0,\"mailQueue\":0,\"pendingUpdates\":0,\"rebootRequired\":false}");
}

}  // namespace
}  // namespace qm
