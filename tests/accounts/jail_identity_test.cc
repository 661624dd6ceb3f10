#include "accounts/jail_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "stand_ins.h"

namespace qm {
namespace {

// The group line carries the fixed name quillmere-sites with the given gid 1002, and lists the
// user as its member.
TEST(JailIdentity, Texts) {
  EXPECT_EQ(jailPasswdText("qm_example_com", "1001", "1002"),
            "root:x:0:0:root:/root:/bin/bash\nqm_example_com:x:1001:1002:quillMere site user:/:/bin/bash\n");
  EXPECT_EQ(jailGroupText("qm_example_com", "1002"), "root:x:0:\nquillmere-sites:x:1002:qm_example_com\n");
}

TEST(JailIdentity, WritesBothFilesFromTheIds) {
  test::StandIns tools;
  tools.allSucceed();
  test::TempDir jail;
  ASSERT_TRUE(writeSiteJailIdentity(jail.path(), "qm_a"));
  EXPECT_EQ(test::readFile(jail.path() / "etc/passwd"), jailPasswdText("qm_a", "1001", "1002"));
  EXPECT_EQ(test::readFile(jail.path() / "etc/group"), jailGroupText("qm_a", "1002"));
  for (const char* f : {"etc/passwd", "etc/group"}) {
    struct stat st {};
    ASSERT_EQ(::stat((jail.path() / f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
  }
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"id -u qm_a", "id -g qm_a"}));
}

// The second script fails only for -g, so the uid lookup succeeds first. In both rows etc must not
// exist afterwards: both ids are known before anything is created.
TEST(JailIdentity, LookupFailures) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {"exit 1\n", "lookup site ssh uid: id -u qm_a failed: exit status 1"},
      {"[ \"$1\" = -g ] && exit 2; echo 7\n", "lookup site ssh gid: id -g qm_a failed: exit status 2"},
  };
  for (const auto& c : cases) {
    test::StandIns tools;
    tools.program("id", c.body);
    test::TempDir jail;
    Status s = writeSiteJailIdentity(jail.path(), "qm_a");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_FALSE(std::filesystem::exists(jail.path() / "etc"));
  }
}

TEST(JailIdentity, LinksInTheJailAreNeverWrittenThrough) {
  test::StandIns tools;
  tools.allSucceed();
  test::TempDir outside;
  std::filesystem::path hostPasswd = outside.write("passwd", "host\n");

  // A link in place of the file is replaced, its target untouched.
  test::TempDir jail;
  std::filesystem::create_directories(jail.path() / "etc");
  std::filesystem::create_symlink(hostPasswd, jail.path() / "etc/passwd");
  ASSERT_TRUE(writeSiteJailIdentity(jail.path(), "qm_a"));
  EXPECT_FALSE(std::filesystem::is_symlink(jail.path() / "etc/passwd"));
  EXPECT_EQ(test::readFile(hostPasswd), "host\n");

  // A link in place of the directory is refused.
  test::TempDir other;
  std::filesystem::create_directory_symlink(outside.path(), other.path() / "etc");
  Status s = writeSiteJailIdentity(other.path(), "qm_a");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "create jail etc: " + (other.path() / "etc").string() + " is a symbolic link");
  EXPECT_EQ(test::readFile(hostPasswd), "host\n");
  // The group file is checked too, because following the directory link would have created it
  // beside the host file.
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "group"));
}

}  // namespace
}  // namespace qm
