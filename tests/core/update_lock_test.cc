/*
 * Checks that the update lock excludes a second holder and that taking it puts a root-owned
 * regular file at the lock path. Holding the returned descriptor is holding the lock, so the tests
 * keep each Result alive for as long as the lock matters.
 */
#include "core/update_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace qm {
namespace {

using std::chrono::milliseconds;

TEST(UpdateLock, ExclusiveWhileHeld) {
  test::TempDir dir;
  const std::string path = (dir.path() / "update.lock").string();
  Result<UniqueFd> first = takeUpdateLock(path, milliseconds(0));
  ASSERT_TRUE(first) << first.error().message();
  // The first holder is in this same process, so the lock must conflict between two separate
  // takes, not just between processes. The 200 ms wait runs out because nothing releases it.
  Result<UniqueFd> second = takeUpdateLock(path, milliseconds(200));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another update of the agent holds " + path);
  first = fail("released");  // closes the descriptor
  Result<UniqueFd> third = takeUpdateLock(path, milliseconds(0));
  EXPECT_TRUE(third) << third.error().message();
}

// The lock lives in a directory everyone may write: a file or link put
// there under its name by someone else is replaced, never used or followed.
TEST(UpdateLock, SomeoneElsesFileIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
  test::TempDir dir;
  const std::string target = dir.write("target", "keep\n").string();
  struct Case {
    std::string title;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a user's file", [](const std::string& p) {
         int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::fchown(fd, 1000, 1000), 0);
         ::close(fd);
       }},
      {"a link", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The case's index gives lock-0 and lock-1, so no case meets the file left by the one before.
    const std::string path = (dir.path() / ("lock-" + std::to_string(&c - cases))).string();
    c.plant(path);
    Result<UniqueFd> lock = takeUpdateLock(path, milliseconds(0));
    ASSERT_TRUE(lock) << lock.error().message();
    struct stat st {};
    // lstat does not follow links, so a link still in place would fail the regular file check.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  struct stat kept {};
  ASSERT_EQ(::stat(target.c_str(), &kept), 0);
  // "keep\n" is 5 bytes; opening the link with truncation or writing through it would change that.
  EXPECT_EQ(kept.st_size, 5);
}

}  // namespace
}  // namespace qm
