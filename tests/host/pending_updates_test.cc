// Package-manager and needs-restarting probes against stand-in programs on
// PATH, run for real through the host command runner.
#include <gtest/gtest.h>

#include "host/telemetry.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

// A PATH holding only the stand-ins plus the shell and awk the scripts need.
class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() : path_(dir_.path().string()) {
    std::filesystem::create_symlink("/bin/sh", dir_.path() / "sh");
    std::filesystem::create_symlink("/usr/bin/awk", dir_.path() / "awk");
  }
  test::TempDir dir_;
  test::ScopedPath path_;
};

TEST_F(ProbeTest, NoPackageManagerGivesZero) { EXPECT_EQ(countPendingUpdates(), 0); }

TEST_F(ProbeTest, AptSummaryLineGivesCount) {
  dir_.script("apt-get",
              "[ \"$1 $2\" = '-s upgrade' ] || exit 9\n"
              "echo 'Reading package lists...'\n"
              "echo 'Inst libc6 [2.36-9] (2.36-9+deb12u4 Debian:12.5/stable [amd64])'\n"
              "echo '12 upgraded, 0 newly installed, 0 to remove and 3 not upgraded.'\n");
  EXPECT_EQ(countPendingUpdates(), 12);
}

TEST_F(ProbeTest, AptWithoutSummaryGivesZero) {
  dir_.script("apt-get", "echo 'E: something odd' >&2\necho 'no summary here'\n");
  // apt's script succeeded, so dnf (which would count one) is not asked.
  dir_.script("dnf", "echo 'pkg.x86_64 1.0 updates'\n");
  EXPECT_EQ(countPendingUpdates(), 0);
}

TEST_F(ProbeTest, DnfListCountsPackageLines) {
  dir_.script("dnf",
              "[ \"$1 $2\" = 'check-update -q' ] || exit 9\n"
              "echo\n"
              "echo 'kernel.x86_64    5.14.0-362  baseos'\n"
              "echo 'openssl.x86_64   1:3.0.7-25  baseos'\n"
              "echo 'Obsoleting Packages'\n"
              "echo 'Obsoleting x y'\n"
              "echo 'Last metadata expiration check: 0:01:02 ago'\n"
              "exit 100\n");
  EXPECT_EQ(countPendingUpdates(), 2);
}

TEST_F(ProbeTest, YumListExcludesLoadedLine) {
  dir_.script("yum",
              "echo 'Loaded plugins: fastestmirror, ovl'\n"
              "echo 'bash.x86_64  4.2.46-35.el7  updates'\n"
              "exit 100\n");
  EXPECT_EQ(countPendingUpdates(), 1);
}

TEST_F(ProbeTest, RebootAnswerFromNeedsRestarting) {
  const auto noMarker = dir_.path() / "reboot-required";
  EXPECT_FALSE(readRebootRequired(noMarker));  // not installed
  dir_.script("needs-restarting", "[ \"$1\" = '-r' ] || exit 0\necho 'Reboot is required'\nexit 1\n");
  EXPECT_TRUE(readRebootRequired(noMarker));
  dir_.script("needs-restarting", "echo 'No core libraries have been updated'\nexit 0\n");
  EXPECT_FALSE(readRebootRequired(noMarker));
}

}  // namespace
}  // namespace qm
