#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/self_update.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

// Whoever can write the release key can sign the agent that runs as root.
TEST(ReleaseKeyFile, OnlyARootKeyNobodyElseCanWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the files";
  test::TempDir dir;
  const std::string key = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  auto file = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
    std::string path = dir.write(name, key, mode).string();
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    return path;
  };
  struct Case {
    std::string title;
    std::string path;
    std::string error;  // "" when read
  } cases[] = {
      {"root's, 0644", file("ok.pem", 0644), ""},
      {"root's, 0600", file("private.pem", 0600), ""},
      {"group-writable", file("group.pem", 0664), "is writable by group or others"},
      {"world-writable", file("world.pem", 0646), "is writable by group or others"},
      {"a user's", file("user.pem", 0644, 1000), "is not owned by root"},
      {"missing", (dir.path() / "absent.pem").string(), "no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Result<std::string> read = readReleaseKeyFile(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, key);
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().message().find(c.error), std::string::npos) << read.error().message();
      EXPECT_TRUE(read.error().message().starts_with("read release public key")) << read.error().message();
    }
  }
  std::string link = (dir.path() / "link.pem").string();
  ASSERT_EQ(::symlink(file("target.pem", 0644).c_str(), link.c_str()), 0);
  Result<std::string> linked = readReleaseKeyFile(link);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "read release public key: " + link + " is a symbolic link");
}

}  // namespace
}  // namespace qm
