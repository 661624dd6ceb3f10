// The package-manager branches of the update check and the installer, with
// stand-in programs on a PATH that holds nothing else (plus sh and awk for
// the pending count's scripts); nothing on the machine is touched.
#include <gtest/gtest.h>

#include "maintenance/security_tools.h"
#include "maintenance/system_updates.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

// The listing opens with a blank line, as the count must skip it: two package lines follow, and
// the test below expects pending_updates=2.
constexpr const char* kDnfListing =
    "\n"
    "kernel.x86_64      5.14.0-362.el9     baseos\n"
    "openssl.x86_64     1:3.0.7-25.el9     baseos\n";

// Each test gets its own directory and call log. dir_ must stay declared before path_, because
// members are built in that order and path_ is made from dir_'s path.
class PackageManagerTest : public ::testing::Test {
 protected:
  PackageManagerTest() : path_(dir_.path().string()) {
    // The scripts written by standIn and the pending count need a shell, and the narrowed PATH
    // would otherwise have none.
    std::filesystem::create_symlink("/bin/sh", dir_.path() / "sh");
    std::filesystem::create_symlink("/usr/bin/awk", dir_.path() / "awk");
  }
  std::string log() const { return test::readFile(dir_.path() / "calls"); }
  // A stand-in that records its arguments, prints out and exits with status.
  void standIn(const std::string& name, const std::string& out, int status) {
    // The output goes to a file that the script prints, so text with quotes or parentheses needs
    // no shell quoting.
    dir_.write(name + ".out", out);
    // /bin/cat is named in full because the PATH does not hold cat. Appending with >> keeps the
    // calls of several programs in one log, in the order they ran.
    dir_.script(name, "echo \"" + name + " $*\" >> '" + (dir_.path() / "calls").string() + "'\n/bin/cat '" +
                          (dir_.path() / (name + ".out")).string() + "'\nexit " + std::to_string(status) + "\n");
  }
  test::TempDir dir_;
  test::ScopedPath path_;
};

TEST_F(PackageManagerTest, NoPackageManager) {
  for (auto handler : {capabilitySystemUpdatesCheck, capabilitySystemUpdatesApply}) {
    Result<std::string> r = handler(CapabilityPayload{});
    ASSERT_FALSE(r);
  }
  // Check and apply fail for different reasons on the same empty PATH: the check misses a package
  // manager, while apply reports systemd first.
  EXPECT_EQ(capabilitySystemUpdatesCheck({}).error().message(), "no supported package manager found");
  EXPECT_EQ(capabilitySystemUpdatesApply({}).error().message(),
            "systemd is required for quillMere-managed system updates");
  EXPECT_EQ(installPackages({"ufw"}).error().message(), "no supported package manager found");
}

TEST_F(PackageManagerTest, DnfPendingUpdatesExitNonZero) {
  // Exit status 100 together with listed packages counts as success with updates pending, not as a
  // failed command.
  standIn("dnf", kDnfListing, 100);
  standIn("needs-restarting", "Reboot is required", 1);
  Result<std::string> r = capabilitySystemUpdatesCheck({});
  ASSERT_TRUE(r) << r.error().message();
  // The header holds the two values, a blank line ends it, and the listing follows with its outer
  // newlines trimmed.
  EXPECT_EQ(*r,
            "pending_updates=2\nreboot_required=true\n\n"
            "kernel.x86_64      5.14.0-362.el9     baseos\n"
            "openssl.x86_64     1:3.0.7-25.el9     baseos");
}

TEST_F(PackageManagerTest, YumFailureWithoutPendingIsTheError) {
  // The reason goes to standard error, which the pending count leaves out.
  standIn("yum", "", 1);
  Result<std::string> r = capabilitySystemUpdatesCheck({});
  ASSERT_FALSE(r);
  // With nothing listed, the non-zero status is reported as the error instead of as zero pending
  // updates.
  EXPECT_EQ(r.error().message(), "yum check-update -q failed: exit status 1");
}

TEST_F(PackageManagerTest, AptRefreshFailureRunsNothingElse) {
  standIn("apt-get", "E: Failed to fetch", 100);
  Result<std::string> r = capabilitySystemUpdatesCheck({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "apt-get update -qq failed: exit status 100");
  // One logged line proves that the check stopped at the failed refresh and never went on to list
  // upgrades.
  EXPECT_EQ(log(), "apt-get update -qq\n");
  r = installPackages({"auditd", "audispd-plugins"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "apt-get update -qq failed: exit status 100");
  // The log is appended to, so the second line is the installer's own refresh; no install line
  // follows it.
  EXPECT_EQ(log(), "apt-get update -qq\napt-get update -qq\n");
}

TEST_F(PackageManagerTest, InstallersByManager) {
  standIn("yum", "Complete!", 0);
  Result<std::string> r = installPackages({"fail2ban"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "Complete!");
  standIn("dnf", "Nothing to do.", 0);
  r = installPackages({"auditd", "audispd-plugins"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "Nothing to do.");
  standIn("apt-get", "Setting up ufw (0.36.2-1) ...", 0);
  r = installPackages({"ufw"});
  ASSERT_TRUE(r) << r.error().message();
  // Only apt-get refreshes its package lists before installing. The yum and dnf installs are
  // single commands, and several packages go into one call.
  EXPECT_EQ(log(), "yum install -y fail2ban\ndnf install -y auditd audispd-plugins\n"
                   "apt-get update -qq\napt-get install -y ufw\n");
}

}  // namespace
}  // namespace qm
