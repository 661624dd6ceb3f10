#include "accounts/sshd_dropin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "stand_ins.h"

namespace qm {
namespace {

using ::testing::ElementsAre;

const char kDropIn[] =
    "DenyGroups quillmere-ssh-off\n"
    "\n"
    "Match Group quillmere-sftp\n"
    "    ChrootDirectory %h\n"
    "    PasswordAuthentication yes\n"
    "    X11Forwarding no\n"
    "    AllowTcpForwarding no\n"
    "    AllowAgentForwarding no\n"
    "    PermitTTY no\n"
    "    PermitTunnel no\n"
    "    ForceCommand internal-sftp -d /public\n"
    "\n"
    "Match Group quillmere-sites\n"
    "    ChrootDirectory %h\n"
    "    PasswordAuthentication yes\n"
    "    X11Forwarding no\n"
    "    AllowTcpForwarding no\n"
    "    AllowAgentForwarding no\n"
    "    PermitTTY yes\n"
    "    PermitTunnel no\n";

struct Sshd {
  test::StandIns tools;
  SshdSetup setup;
  Sshd() {
    tools.allSucceed();
    setup.sshdPath = tools.dir().script("sbin/sshd", "echo sshd \"$@\" >> " + tools.log() + "\n").string();
    setup.configDir = tools.file("etc/ssh/sshd_config.d");
  }
  std::string dropIn() const { return setup.configDir + "/99-quillmere-sites.conf"; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(setup.configDir)) names.push_back(e.path().filename());
    return names;
  }
};

TEST(SshdDropIn, Text) { EXPECT_EQ(sshdSiteJailConfigText(), kDropIn); }

TEST(SshdDropIn, WrittenWholeValidatedAndReloaded) {
  Sshd sshd;
  sshd.tools.dir().write("etc/ssh/sshd_config.d/99-quillmere-sites.conf", "stale\n", 0600);
  ASSERT_TRUE(ensureSiteSSHJailConfig(sshd.setup));
  EXPECT_EQ(test::readFile(sshd.dropIn()), kDropIn);
  struct stat st {};
  ASSERT_EQ(::stat(sshd.dropIn().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_THAT(sshd.entries(), ElementsAre("99-quillmere-sites.conf"));
  EXPECT_THAT(sshd.tools.calls(), ElementsAre("sshd -t", "systemctl reload ssh"));
}

TEST(SshdDropIn, SecondReloadNameIsTried) {
  Sshd sshd;
  sshd.tools.program("systemctl", "[ \"$2\" = ssh ] && exit 5; exit 0\n");
  ASSERT_TRUE(ensureSiteSSHJailConfig(sshd.setup));
  EXPECT_THAT(sshd.tools.callsOf("systemctl"), ElementsAre("systemctl reload ssh", "systemctl reload sshd"));

  sshd.tools.program("systemctl", "exit 5\n");
  Status both = ensureSiteSSHJailConfig(sshd.setup);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "reload sshd: systemctl reload ssh failed: exit status 5");
  // A failed reload keeps the validated file.
  EXPECT_EQ(test::readFile(sshd.dropIn()), kDropIn);
}

// A failed "sshd -t" may have nothing to do with the drop-in: the one that
// was there goes back unchanged, a new one is removed, nothing else is left.
TEST(SshdDropIn, FailedValidationPutsThePreviousFileBack) {
  struct Case {
    const char* previous;  // nullptr: no drop-in before
  } cases[] = {{nullptr}, {"Match Group quillmere-sftp\n    ChrootDirectory %h\n"}, {kDropIn}};
  for (const auto& c : cases) {
    Sshd sshd;
    sshd.tools.dir().write("etc/ssh/sshd_config.d/10-other.conf", "NoSuchDirective yes\n");
    if (c.previous) sshd.tools.dir().write("etc/ssh/sshd_config.d/99-quillmere-sites.conf", c.previous, 0640);
    sshd.tools.dir().script("sbin/sshd", "echo 'bad option' >&2; exit 255\n");
    Status s = ensureSiteSSHJailConfig(sshd.setup);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "validate sshd config: " + sshd.setup.sshdPath + " -t failed: exit status 255");
    EXPECT_TRUE(sshd.tools.callsOf("systemctl").empty());
    if (!c.previous) {
      EXPECT_THAT(sshd.entries(), ElementsAre("10-other.conf"));
      continue;
    }
    EXPECT_THAT(sshd.entries(), ::testing::UnorderedElementsAre("10-other.conf", "99-quillmere-sites.conf"));
    EXPECT_EQ(test::readFile(sshd.dropIn()), c.previous);
    struct stat st {};
    ASSERT_EQ(::stat(sshd.dropIn().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

// The validation sees the new file in place, not the previous one.
TEST(SshdDropIn, ValidationSeesTheNewFile) {
  Sshd sshd;
  sshd.tools.dir().write("etc/ssh/sshd_config.d/99-quillmere-sites.conf", "old\n");
  sshd.tools.dir().script("sbin/sshd", "/bin/cat " + sshd.dropIn() + " > " + sshd.tools.file("seen") + "\n");
  ASSERT_TRUE(ensureSiteSSHJailConfig(sshd.setup));
  EXPECT_EQ(test::readFile(sshd.tools.file("seen")), kDropIn);
  EXPECT_THAT(sshd.entries(), ElementsAre("99-quillmere-sites.conf"));
}

TEST(SshdDropIn, MissingServer) {
  Sshd sshd;
  sshd.setup.sshdPath = sshd.tools.file("nowhere/sshd");
  Status s = ensureSiteSSHJailConfig(sshd.setup);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "openssh server is not installed");
  EXPECT_FALSE(std::filesystem::exists(sshd.setup.configDir));
}

TEST(SshdDropIn, ConfigDirectoryThatCannotBeMade) {
  Sshd sshd;
  sshd.tools.dir().write("etc/ssh", "a file\n");
  Status s = ensureSiteSSHJailConfig(sshd.setup);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "create sshd config directory: mkdir " + sshd.tools.file("etc/ssh") + ": not a directory");
}

}  // namespace
}  // namespace qm
