/*
 * Checks how a shell jail is filled with directories, device nodes, programs and the libraries
 * those programs need. Host builds a small host tree and an empty jail in the test's own
 * directory, with a scripted ldd that names the libraries. Single copies go through a ConfinedDir
 * opened on the jail, while ensureSiteShellEnvironment does the whole build from a path. The later
 * tests plant symbolic links at different depths and expect an error that names the link, with
 * nothing written behind it.
 */
#include "accounts/jail_shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "stand_ins.h"

namespace qm {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

// lstat reports on a link itself and not on its target. A path that cannot be read gives 0, which
// matches none of the modes expected here, so a missing file fails the comparison.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Pins the lengths and a few positions, so adding or moving a program has to be matched here.
// Index 18 is the nineteenth entry.
TEST(JailShell, FixedLists) {
  EXPECT_THAT(jailDirectories(),
              ElementsAre("bin", "etc", "lib", "lib64", "usr/bin", "usr/lib", "dev", "public"));
  ASSERT_EQ(jailPrograms().size(), 42u);
  EXPECT_EQ(jailPrograms().front(), "/bin/bash");
  EXPECT_EQ(jailPrograms()[18], "/bin/tar");
  EXPECT_EQ(jailPrograms().back(), "/usr/libexec/openssh/sftp-server");
  ASSERT_EQ(jailDevices().size(), 4u);
  EXPECT_EQ(jailDevices()[3].path, "dev/urandom");
  EXPECT_EQ(jailDevices()[3].minor, 9);
}

// The path after the arrow is taken, or the line's own path for the loader, which has no arrow.
// The vdso has no file and "not found" names none, so both are left out. The repeated libc is
// listed once, at its first position.
TEST(JailShell, LinkedLibraries) {
  std::string ldd =
      "\tlinux-vdso.so.1 (0x00007ffd)\n"
      "\tlibtinfo.so.6 => /lib/x86_64-linux-gnu/libtinfo.so.6 (0x00007f10)\n"
      "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x00007f0f)\n"
      "\t/lib64/ld-linux-x86-64.so.2 (0x00007f11)\n"
      "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x00007f0f)\n"
      "\tlibmissing.so => not found\n";
  EXPECT_THAT(linkedLibraries(ldd), ElementsAre("/lib/x86_64-linux-gnu/libtinfo.so.6",
                                                "/lib/x86_64-linux-gnu/libc.so.6", "/lib64/ld-linux-x86-64.so.2"));
  EXPECT_TRUE(linkedLibraries("\tnot a dynamic executable\n").empty());
  EXPECT_TRUE(linkedLibraries("").empty());
}

// A host tree with a program, its libraries and a link, and a jail beside it.
struct Host {
  test::StandIns tools;
  fs::path tool, lib, loader, link;
  fs::path jail;
  Host() {
    tools.allSucceed();
    tool = tools.dir().write("host/bin/tool", "tool-binary", 0755);
    lib = tools.dir().write("host/lib/libtool.so", "library", 0644);
    loader = tools.dir().write("host/lib64/ld.so", "loader", 0755);
    link = tools.dir().path() / "host/bin/tool-link";
    fs::create_symlink(tool, link);
    // Besides the library and the loader, the script names the vdso and libgone.so, a path with no
    // file behind it. Copying the tool must still succeed, so a library missing on the host is
    // passed over.
    tools.program("ldd", "echo \"\tlibtool.so => " + lib.string() + " (0x1)\"; echo \"\t" + loader.string() +
                             " (0x2)\"; echo '\tlinux-vdso.so.1 (0x3)'; echo '\tlibgone.so => " +
                             tools.file("host/lib/libgone.so") + " (0x4)'\n");
    jail = tools.dir().path() / "jail";
    fs::create_directory(jail);
  }
  // relative_path drops the leading slash. With an absolute right-hand side, the path operator /
  // would discard the jail and yield the host path itself: /t/host/bin/tool has to become
  // jail/t/host/bin/tool.
  fs::path inJail(const fs::path& hostPath) const { return jail / hostPath.relative_path(); }
};

TEST(JailShell, CopiesProgramsWithTheirLibraries) {
  Host host;
  ConfinedDir jail = ConfinedDir::open(host.jail).value();
  EXPECT_EQ(copyBinaryIntoJail(jail, host.tool.string()).value(), JailCopy::copied);
  EXPECT_EQ(test::readFile(host.inJail(host.tool)), "tool-binary");
  EXPECT_EQ(modeOf(host.inJail(host.tool)), 0755u);
  EXPECT_EQ(test::readFile(host.inJail(host.lib)), "library");
  EXPECT_EQ(modeOf(host.inJail(host.lib)), 0644u);
  // Executable on the host, so executable in the jail.
  EXPECT_EQ(modeOf(host.inJail(host.loader)), 0755u);
  // ldd is asked once, for the program; the libraries are not examined in turn.
  EXPECT_THAT(host.tools.callsOf("ldd"), ElementsAre("ldd " + host.tool.string()));

  // A link is copied as the file it points to, under its own name.
  EXPECT_EQ(copyBinaryIntoJail(jail, host.link.string()).value(), JailCopy::copied);
  EXPECT_FALSE(fs::is_symlink(host.inJail(host.link)));
  EXPECT_EQ(test::readFile(host.inJail(host.link)), "tool-binary");

  // A program that the host lacks is reported as a value of its own and not as an error.
  EXPECT_EQ(copyBinaryIntoJail(jail, host.tools.file("host/bin/none")).value(), JailCopy::missing);
}

// ldd exits with 1 for a static program, so that failure has to count as "no libraries" and must
// not stop the copy.
TEST(JailShell, StaticProgramNeedsNoLibraries) {
  Host host;
  host.tools.program("ldd", "echo 'not a dynamic executable'; exit 1\n");
  ConfinedDir jail = ConfinedDir::open(host.jail).value();
  EXPECT_EQ(copyBinaryIntoJail(jail, host.tool.string()).value(), JailCopy::copied);
  EXPECT_FALSE(fs::exists(host.inJail(host.lib)));
}

// The link stands exactly where the copy goes. Opening it for writing would overwrite victim, so
// the test checks both that the target is unchanged and that a regular file has taken the link's
// place.
TEST(JailShell, ExistingFilesAreReplacedNotWrittenThrough) {
  Host host;
  test::TempDir outside;
  fs::path victim = outside.write("victim", "keep");
  fs::create_directories(host.inJail(host.tool).parent_path());
  fs::create_symlink(victim, host.inJail(host.tool));
  ConfinedDir jail = ConfinedDir::open(host.jail).value();
  ASSERT_TRUE(copyFileIntoJail(jail, host.tool.string(), 0755));
  EXPECT_EQ(test::readFile(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(host.inJail(host.tool)));
  EXPECT_EQ(test::readFile(host.inJail(host.tool)), "tool-binary");
}

TEST(JailShell, EnvironmentDirectoriesDevicesAndPrograms) {
  Host host;
  fs::create_directories(host.jail / "dev");
  host.tools.dir().write("jail/dev/null", "");  // already there: left alone
  // A fixed umask makes the expected modes independent of the caller's. It also tests the devices:
  // 0666 created under 022 would end up as 0644, so finding 0666 below shows that the mode does
  // not depend on the umask.
  mode_t old = ::umask(022);
  Status s = ensureSiteShellEnvironment(host.jail, {host.tool.string(), host.tools.file("host/bin/absent")});
  ::umask(old);
  ASSERT_TRUE(s) << s.error().message();
  for (const std::string& dir : jailDirectories()) {
    EXPECT_TRUE(fs::is_directory(host.jail / dir)) << dir;
    EXPECT_EQ(modeOf(host.jail / dir), 0755u) << dir;
  }
  EXPECT_EQ(test::readFile(host.inJail(host.tool)), "tool-binary");
  EXPECT_TRUE(fs::is_regular_file(host.jail / "dev/null"));
  struct Device {
    std::string name;
    // The fields can share their names with the major and minor macros, because a function-like
    // macro expands only when a parenthesis follows the name.
    unsigned major, minor;
  };
  // null is left out because it is the regular file made above. The others must be real character
  // devices, and creating those on Linux takes privilege.
  for (const Device& d : std::vector<Device>{{"zero", 1, 5}, {"random", 1, 8}, {"urandom", 1, 9}}) {
    struct stat st{};
    ASSERT_EQ(::lstat((host.jail / "dev" / d.name).c_str(), &st), 0) << d.name;
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << d.name;
    EXPECT_EQ(st.st_mode & 07777, 0666u) << d.name;
    EXPECT_EQ(major(st.st_rdev), d.major) << d.name;
    EXPECT_EQ(minor(st.st_rdev), d.minor) << d.name;
  }
}

// 0711 differs from the 0755 given to new directories, so an unwanted mode change would show.
TEST(JailShell, ExistingDirectoriesKeepTheirMode) {
  Host host;
  fs::create_directories(host.jail / "bin");
  fs::permissions(host.jail / "bin", fs::perms(0711));
  ASSERT_TRUE(ensureSiteShellEnvironment(host.jail, {}));
  EXPECT_EQ(modeOf(host.jail / "bin"), 0711u);
}

TEST(JailShell, PlantedLinksStopTheBuildAndNothingOutsideIsTouched) {
  for (std::string planted : {"lib", "usr", "dev"}) {
    Host host;
    test::TempDir outside;
    fs::create_directory_symlink(outside.path(), host.jail / planted);
    Status s = ensureSiteShellEnvironment(host.jail, {host.tool.string()});
    ASSERT_FALSE(s) << planted;
    // usr is not in the list of directories by itself; the first entry that passes through it is
    // usr/bin. The message therefore names usr/bin as the step and usr as the link.
    std::string first = planted == "usr" ? "usr/bin" : planted;
    EXPECT_EQ(s.error().message(),
              "create shell jail directory " + first + ": " + (host.jail / planted).string() + " is a symbolic link");
    EXPECT_TRUE(fs::is_empty(outside.path())) << planted;
    EXPECT_TRUE(host.tools.callsOf("mknod").empty());
  }
}

// The whole copy fails when a library cannot be placed, so a program without its library is not
// reported as copied.
TEST(JailShell, PlantedLinkOnALibraryPathIsRefused) {
  Host host;
  test::TempDir outside;
  // The program's own directory is fine, the library's leads outside.
  fs::create_directories(host.inJail(host.lib).parent_path().parent_path());
  fs::create_directory_symlink(outside.path(), host.inJail(host.lib).parent_path());
  ConfinedDir jail = ConfinedDir::open(host.jail).value();
  Result<JailCopy> r = copyBinaryIntoJail(jail, host.tool.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "create jail path for " + host.lib.string() + ": " +
                                     host.inJail(host.lib).parent_path().string() + " is a symbolic link");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// The refusal already comes with bin, the first directory of the list, and the real jail behind
// the link stays empty.
TEST(JailShell, JailRootThatIsALinkIsRefused) {
  Host host;
  fs::path link = host.tools.dir().path() / "jail-link";
  fs::create_directory_symlink(host.jail, link);
  Status s = ensureSiteShellEnvironment(link, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "create shell jail directory bin: " + link.string() + " is a symbolic link");
  EXPECT_TRUE(fs::is_empty(host.jail));
}

}  // namespace
}  // namespace qm
