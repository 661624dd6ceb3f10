// Deploy log records, and appends that never go through a link.
#include "deploy/deploy_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

TEST(DeployLogTest, RecordFormat) {
  EXPECT_EQ(deployLogRecord("2026-12-15T10:00:00Z", "build", "added 0 packages\n"),
            "[2026-12-15T10:00:00Z] build\nadded 0 packages\n\n\n");
  EXPECT_EQ(deployLogRecord("2026-12-15T10:00:00+01:00", "completed", " \n\t"),
            "[2026-12-15T10:00:00+01:00] completed\n(no output)\n\n");
}

TEST(DeployLogTest, AppendsToItsOwnFileOnly) {
  test::TempDir dir;
  const fs::path app = dir.path() / "site" / "app";
  fs::create_directories(app);
  appendDeployLog(app.string(), "build", "one");
  appendDeployLog(app.string(), "completed", "two");
  std::string log = test::readFile(app / "deploy.log");
  EXPECT_NE(log.find("] build\none\n\n["), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("] completed\ntwo\n\n")) << log;
  EXPECT_EQ(test::statOf(app / "deploy.log").st_mode & 07777, 0640u);

  // A log planted as a link, or as a hard link to another file, is skipped.
  const fs::path outside = dir.write("outside.txt", "secret\n");
  const fs::path linked = dir.path() / "site" / "linked";
  fs::create_directories(linked);
  fs::create_symlink(outside, linked / "deploy.log");
  appendDeployLog(linked.string(), "build", "x");
  const fs::path hard = dir.path() / "site" / "hard";
  fs::create_directories(hard);
  fs::create_hard_link(outside, hard / "deploy.log");
  appendDeployLog(hard.string(), "build", "x");
  EXPECT_EQ(test::readFile(outside), "secret\n");

  // An app directory reached through a link is not written to either.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "site" / "swapped");
  fs::create_directories(dir.path() / "elsewhere");
  appendDeployLog((dir.path() / "site" / "swapped").string(), "build", "x");
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "deploy.log"));
}

}  // namespace
}  // namespace qm
