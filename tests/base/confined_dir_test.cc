/*
 * Exercises file operations confined to one directory, where whoever owns the tree may have
 * planted symbolic links, hard links, pipes or set-id bits. The fixture builds a site directory
 * next to an outside one, with links between them, and the tests check both that an operation does
 * its work inside and that the outside files keep their content, owner and mode. The parameterized
 * tests run once per way of resolving paths, so both must give the same results and error numbers.
 * Changing owners and creating device nodes needs root.
 */
#include "base/confined_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Every case runs with the kernel's openat2 and with the walk used where
// the kernel lacks it.
class ConfinedDirTest : public ::testing::TestWithParam<bool> {
 protected:
  // A true parameter makes openat2 count as missing and so selects the walk. TearDown resets this,
  // because the setting outlives the fixture and would otherwise affect later tests.
  void SetUp() override { detail::forceOpenat2Missing(GetParam()); }
  void TearDown() override { detail::forceOpenat2Missing(false); }

  // root/ with a tenant's tree: a real dir, a file, and links out and in.
  test::TempDir tmp;
  // Both paths are built from tmp, which therefore has to be declared before them, since members
  // are initialized in declaration order.
  fs::path root = tmp.path() / "site";
  fs::path outside = tmp.path() / "outside";
  // "in" points to a directory inside the tree, "out" and "secret-link" to places outside it. This
  // lets a test tell a ban on links as such from a mere check of where they lead.
  void makeTree() {
    fs::create_directories(root / "public/css");
    fs::create_directories(outside);
    tmp.write("outside/secret", "secret");
    tmp.write("site/public/index.html", "hi");
    fs::create_symlink(outside, root / "public/out");
    fs::create_symlink("css", root / "public/in");
    fs::create_symlink(outside / "secret", root / "public/secret-link");
  }
};

TEST_P(ConfinedDirTest, NoLinkIsFollowedOnTheWay) {
  makeTree();
  ConfinedDir site = ConfinedDir::open(root.string()).value();
  struct Case {
    std::string rel;
    bool ok;
    int err;
  };
  // Even "public/in" is refused, although its target lies inside the tree: the rule is that no
  // link is followed, not that the result must stay inside. Climbing out with ".." gives EXDEV,
  // which differs from the ELOOP of a link, and callers see the same numbers with either way of
  // resolving.
  for (const Case& c : std::vector<Case>{
           {"public/css", true, 0},
           {"public/out", false, ELOOP},
           {"public/in", false, ELOOP},
           {"public/out/x", false, ELOOP},
           {"public/index.html/x", false, ENOTDIR},
           {"public/missing/x", false, ENOENT},
           {"public/../../outside", false, EXDEV},
       }) {
    auto opened = site.openDir(c.rel);
    EXPECT_EQ(opened.has_value(), c.ok) << c.rel;
    if (!c.ok) {
      EXPECT_EQ(opened.error().sysErrno(), c.err) << c.rel << ": " << opened.error().message();
    }
  }
  auto link = site.openDir("public/out");
  EXPECT_EQ(link.error().message(), (root / "public/out").string() + " is a symbolic link");
  auto file = site.openDir("public/index.html/x");
  EXPECT_EQ(file.error().message(), "open " + (root / "public/index.html/x").string() + ": not a directory");

  // A link is refused both as the last element and as a directory on the way.
  EXPECT_FALSE(site.openFile("public/secret-link", O_RDONLY));
  EXPECT_FALSE(site.openFile("public/out/secret", O_RDONLY));
  EXPECT_TRUE(site.openFile("public/index.html", O_RDONLY));
  // The starting directory is held to the same rule: a path that ends in a link cannot be opened
  // as one.
  EXPECT_FALSE(ConfinedDir::open((root / "public/out").string()));
}

TEST_P(ConfinedDirTest, MakeDirsCreatesWithExactModeAndRefusesLinks) {
  makeTree();
  ConfinedDir site = ConfinedDir::open(root.string()).value();
  // Under this umask a plain mkdir with 0755 would give 0700, so the checks below prove that each
  // new level gets the exact mode.
  mode_t old = ::umask(077);
  bool created = false;
  auto made = site.makeDirs("public/a/b", 0755, &created);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(created);
  EXPECT_EQ(made->path(), (root / "public/a/b").string());
  EXPECT_EQ(test::statOf(root / "public/a").st_mode & 07777, 0755u);
  EXPECT_EQ(test::statOf(root / "public/a/b").st_mode & 07777, 0755u);
  // Directories that already exist are accepted but not altered: the mode stays 0755 despite the
  // 0700 asked for, and created is set back to false.
  ASSERT_TRUE(site.makeDirs("public/a/b", 0700, &created));
  EXPECT_FALSE(created);
  EXPECT_EQ(test::statOf(root / "public/a/b").st_mode & 07777, 0755u);

  auto through = site.makeDirs("public/out/new", 0755);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().sysErrno(), ELOOP);
  EXPECT_FALSE(fs::exists(outside / "new"));
  auto file = site.makeDirs("public/index.html/x", 0755);
  ASSERT_FALSE(file);
  // The message names the element that blocks the way, public/index.html, and not the full path
  // that was asked for.
  EXPECT_EQ(file.error().message(), "mkdir " + (root / "public/index.html").string() + ": not a directory");
}

TEST_P(ConfinedDirTest, ChangesActOnLinksThemselves) {
  makeTree();
  ConfinedDir site = ConfinedDir::open(root.string()).value();
  struct stat secretBefore = test::statOf(outside / "secret");

  // The new owner lands on the link itself. The comparison with secretBefore further down shows
  // that the target was not touched.
  ASSERT_TRUE(site.chown("public/secret-link", 4321, 4321));
  EXPECT_EQ(test::statOf(root / "public/secret-link").st_uid, 4321u);
  // A link's mode cannot be changed in a useful way, so chmod reports ELOOP where chown succeeds.
  auto chmodLink = site.chmod("public/secret-link", 0777);
  ASSERT_FALSE(chmodLink);
  EXPECT_EQ(chmodLink.error().sysErrno(), ELOOP);
  ASSERT_TRUE(site.chmod("public/index.html", 0600));
  EXPECT_EQ(test::statOf(root / "public/index.html").st_mode & 07777, 0600u);

  // Device 1:3 is the null device on Linux. The mode must come out as the full 0666, which a
  // common umask of 022 would cut to 0644.
  ASSERT_TRUE(site.mknod("public/null", S_IFCHR | 0666, makedev(1, 3)));
  EXPECT_TRUE(S_ISCHR(test::statOf(root / "public/null").st_mode));
  EXPECT_EQ(test::statOf(root / "public/null").st_mode & 07777, 0666u);
  EXPECT_FALSE(site.mknod("public/out/null", S_IFCHR | 0666, makedev(1, 3)));
  EXPECT_FALSE(fs::exists(outside / "null"));

  ASSERT_TRUE(site.remove("public/secret-link"));
  // fs::exists follows links, and the target still exists, so a false result here means that the
  // link itself is gone.
  EXPECT_FALSE(fs::exists(root / "public/secret-link"));
  EXPECT_FALSE(site.remove("public/out/secret"));
  EXPECT_EQ(test::readFile(outside / "secret"), "secret");
  struct stat secretAfter = test::statOf(outside / "secret");
  EXPECT_EQ(secretAfter.st_uid, secretBefore.st_uid);
  EXPECT_EQ(secretAfter.st_mode, secretBefore.st_mode);

  auto nonEmpty = site.remove("public/css");
  ASSERT_TRUE(site.remove("public/in"));
  tmp.write("site/public/css/x.css", "x");
  // remove does not descend: a directory with a file in it fails with ENOTEMPTY. Taking a whole
  // tree away is the job of removeTree.
  nonEmpty = site.remove("public/css");
  ASSERT_FALSE(nonEmpty);
  EXPECT_EQ(nonEmpty.error().sysErrno(), ENOTEMPTY);
}

TEST_P(ConfinedDirTest, ReplaceSymlinkNeverLeavesTheNameMissing) {
  makeTree();
  ConfinedDir site = ConfinedDir::open(root.string()).value();
  // The target need not exist, as the link text is stored as given. The second call must replace
  // an existing link, which a plain symlink call would refuse with EEXIST.
  ASSERT_TRUE(site.replaceSymlink("current", "deployments/r1"));
  EXPECT_EQ(fs::read_symlink(root / "current"), "deployments/r1");
  ASSERT_TRUE(site.replaceSymlink("current", "deployments/r2"));
  EXPECT_EQ(fs::read_symlink(root / "current"), "deployments/r2");
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++n;
  EXPECT_EQ(n, 2u);  // public and current, no temporary link
}

// The walk hands the tree over without leaving it: links are changed
// themselves, their targets stay as they were.
TEST_P(ConfinedDirTest, ChangeTreeStaysInsideTheTree) {
  makeTree();
  tmp.write("site/public/run.sh", "#!/bin/sh\n", 0700);
  tmp.write("site/public/css/site.css", "x", 0666);
  ::chmod((outside / "secret").c_str(), 0600);
  struct stat secretBefore = test::statOf(outside / "secret");
  struct stat outsideBefore = test::statOf(outside);

  ConfinedDir site = ConfinedDir::open(root.string()).value();
  // Owner and mode are changed in separate passes here, so each part of a TreeChange must work
  // with the other left unset.
  ASSERT_TRUE(site.changeTree("public", {.uid = 4321, .gid = 33}));
  ASSERT_TRUE(site.changeTree("public", {.modeFor = publicTreeMode}));

  // The list includes the two links to the outside, which must take the new owner themselves while
  // their targets keep the old one.
  for (const char* rel : {"public", "public/css", "public/css/site.css", "public/index.html", "public/out",
                          "public/secret-link", "public/run.sh"}) {
    struct stat st = test::statOf(root / rel);
    EXPECT_EQ(st.st_uid, 4321u) << rel;
    EXPECT_EQ(st.st_gid, 33u) << rel;
  }
  // The modes follow from publicTreeMode: 0666 loses the bits for others and becomes 0660, while
  // 0700 gains group read and execute and becomes 0750. Directories also get set-group-ID.
  EXPECT_EQ(test::statOf(root / "public/css").st_mode & 07777, 02750u);
  EXPECT_EQ(test::statOf(root / "public/css/site.css").st_mode & 07777, 0660u);
  EXPECT_EQ(test::statOf(root / "public/run.sh").st_mode & 07777, 0750u);
  struct stat secretAfter = test::statOf(outside / "secret");
  struct stat outsideAfter = test::statOf(outside);
  EXPECT_EQ(secretAfter.st_uid, secretBefore.st_uid);
  EXPECT_EQ(secretAfter.st_mode, secretBefore.st_mode);
  EXPECT_EQ(outsideAfter.st_uid, outsideBefore.st_uid);
  EXPECT_EQ(outsideAfter.st_mode, outsideBefore.st_mode);

  // The directory itself, through its own descriptor.
  ConfinedDir pub = site.openDir("public").value();
  // An empty path stands for the opened directory itself. Only uid is given, so the group stays 33
  // from the earlier change.
  ASSERT_TRUE(pub.changeTree("", {.uid = 1111}));
  EXPECT_EQ(test::statOf(root / "public/css/site.css").st_uid, 1111u);
  EXPECT_EQ(test::statOf(root / "public/css/site.css").st_gid, 33u);
}

// Whoever writes the tree can give an outside file a second name in it:
// through that name nothing is written, chowned or chmodded.
TEST_P(ConfinedDirTest, HardLinkedFilesAreNeitherWrittenNorChanged) {
  makeTree();
  ::chmod((outside / "secret").c_str(), 0600);
  fs::create_hard_link(outside / "secret", root / "public/hard");
  // The hard link shares its inode with the outside file, so any change made through the inner
  // name would show up in this snapshot's counterpart.
  struct stat before = test::statOf(outside / "secret");
  ConfinedDir site = ConfinedDir::open(root.string()).value();

  struct Case {
    std::string title;
    // A plain function pointer is enough, because the lambdas in the table capture nothing and
    // convert to it.
    Status (*act)(const ConfinedDir&);
  };
  const Case refused[] = {
      {"opened for writing", [](const ConfinedDir& d) -> Status {
         // The link count has to be checked before anything is truncated. If O_TRUNC took effect
         // during the open, the refusal would come too late and the content check at the end would
         // fail.
         QM_TRY(d.openFile("public/hard", O_WRONLY | O_TRUNC));
         return {};
       }},
      {"opened for appending", [](const ConfinedDir& d) -> Status {
         QM_TRY(d.openFile("public/hard", O_RDWR | O_APPEND));
         return {};
       }},
      {"chown", [](const ConfinedDir& d) { return d.chown("public/hard", 4321, 33); }},
      {"chmod", [](const ConfinedDir& d) { return d.chmod("public/hard", 0666); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.title);
    Status got = c.act(site);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().sysErrno(), EMLINK);
    EXPECT_EQ(got.error().message(), (root / "public/hard").string() + " has more than one hard link");
  }
  // A tree change leaves it as it is and does the rest.
  ASSERT_TRUE(site.changeTree("public", {.uid = 4321, .gid = 33, .modeFor = publicTreeMode}));
  EXPECT_EQ(test::statOf(root / "public/index.html").st_uid, 4321u);
  struct stat after = test::statOf(outside / "secret");
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(test::readFile(outside / "secret"), "secret");

  // With its second name gone the file is an ordinary one again.
  fs::remove(outside / "secret");
  // The outside name has been removed, so the link count is back to one, and the same open that
  // was refused above now succeeds and empties the file.
  ASSERT_TRUE(site.openFile("public/hard", O_WRONLY | O_TRUNC));
  EXPECT_EQ(test::readFile(root / "public/hard"), "");
  ASSERT_TRUE(site.chmod("public/hard", 0640));
  EXPECT_EQ(test::statOf(root / "public/hard").st_mode & 07777, 0640u);
}

// A set-id bit the tenant put on a file of its own outlives a chown when
// group-execute is off; whatever the agent chowns or chmods loses it.
TEST_P(ConfinedDirTest, SetIdBitsNeverSurviveAChange) {
  makeTree();
  ::chmod((root / "public/css").c_str(), 02750);
  struct Case {
    std::string title;
    ConfinedDir::TreeChange change;
    mode_t fileWant;
  };
  // The file starts at 02700. A change of owner alone must leave 0700, while publicTreeMode adds
  // group read and execute and gives 0750.
  const Case cases[] = {
      {"owner and group only", {.uid = 4321, .gid = 33}, 0700},
      {"mode only", {.modeFor = publicTreeMode}, 0750},
      {"owner, group and mode", {.uid = 4321, .gid = 33, .modeFor = publicTreeMode}, 0750},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Both files are written and given their set-id bits again for each case, because the case
    // before has stripped them.
    tmp.write("site/public/css/x", "program", 0700);
    ASSERT_EQ(::chmod((root / "public/css/x").c_str(), 02700), 0);
    tmp.write("site/public/y", "program", 0755);
    ASSERT_EQ(::chmod((root / "public/y").c_str(), 06755), 0);
    ConfinedDir site = ConfinedDir::open(root.string()).value();
    ASSERT_TRUE(site.changeTree("public", c.change));
    EXPECT_EQ(test::statOf(root / "public/css/x").st_mode & 07777, c.fileWant);
    EXPECT_EQ(test::statOf(root / "public/y").st_mode & 07000, 0u);
    // The set-group-ID bit on a directory is wanted, as new entries inherit the group through it,
    // so it has to survive all three kinds of change.
    EXPECT_EQ(test::statOf(root / "public/css").st_mode & 07777, 02750u);
  }

  // One file at a time, too.
  tmp.write("site/public/z", "program", 0700);
  ASSERT_EQ(::chmod((root / "public/z").c_str(), 02700), 0);
  ConfinedDir site = ConfinedDir::open(root.string()).value();
  ASSERT_TRUE(site.chown("public/z", 4321, 33));
  EXPECT_EQ(test::statOf(root / "public/z").st_mode & 07777, 0700u);
  // The same request has different results by type: set-group-ID is dropped from the file, giving
  // 0750, but kept on the directory below, giving 02750.
  ASSERT_TRUE(site.chmod("public/z", 02750));
  EXPECT_EQ(test::statOf(root / "public/z").st_mode & 07777, 0750u);
  ASSERT_TRUE(site.chmod("public/css", 02750));
  EXPECT_EQ(test::statOf(root / "public/css").st_mode & 07777, 02750u);
}

// Files a tree change names as private keep their owner's bits only.
TEST_P(ConfinedDirTest, PrivateFilesStayPrivateInATreeChange) {
  makeTree();
  tmp.write("site/public/.env.production", "KEY='v'\n", 0600);
  tmp.write("site/public/css/.env.production", "KEY='v'\n", 0640);
  ConfinedDir site = ConfinedDir::open(root.string()).value();
  ConfinedDir::TreeChange change{.uid = 4321, .gid = 33, .modeFor = publicTreeMode};
  // The predicate sees the bare name and not the path, so one comparison matches the file at any
  // depth.
  change.ownerOnly = [](std::string_view name) { return name == ".env.production"; };
  ASSERT_TRUE(site.changeTree("public", change));
  for (const char* rel : {"public/.env.production", "public/css/.env.production"}) {
    struct stat st = test::statOf(root / rel);
    // publicTreeMode alone would give 0640 for both files. Being named as private removes the
    // group's read bit, but the owner still changes like everywhere else.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << rel;
    EXPECT_EQ(st.st_uid, 4321u) << rel;
  }
  EXPECT_EQ(test::statOf(root / "public/index.html").st_mode & 07777, 0640u);
  EXPECT_EQ(test::statOf(root / "public/css").st_mode & 07777, 02750u);
}

// A pipe planted where a file is expected neither blocks the agent nor
// receives what was meant for a file.
TEST_P(ConfinedDirTest, SpecialFilesAreNeverWrittenAndNeverBlock) {
  makeTree();
  ASSERT_EQ(::mkfifo((root / "public/deploy.log").c_str(), 0666), 0);
  ConfinedDir site = ConfinedDir::open(root.string()).value();
  // A plain O_WRONLY open of a pipe waits for a reader, whereas O_RDWR on Linux succeeds at once.
  // The calls must therefore neither wait nor take a successful open as proof of a regular file.
  for (int flags : {O_WRONLY | O_APPEND | O_CREAT, O_WRONLY | O_TRUNC, O_RDWR}) {
    SCOPED_TRACE(flags);
    Result<UniqueFd> opened = site.openFile("public/deploy.log", flags, 0640);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), (root / "public/deploy.log").string() + " is not a regular file");
  }
  // With a reader at the other end as well.
  UniqueFd reader(::open((root / "public/deploy.log").c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_GE(reader.get(), 0);
  EXPECT_FALSE(site.openFile("public/deploy.log", O_WRONLY | O_APPEND));
  // Reading returns at once.
  Result<UniqueFd> read = site.openFile("public/deploy.log", O_RDONLY);
  ASSERT_TRUE(read);
  char c;
  // The pipe has no writer, so the read reports end of file, or at worst an error, but never data.
  EXPECT_LE(::read(read->get(), &c, 1), 0);
}

TEST_P(ConfinedDirTest, MakeDirsLikeParentTakesAfterTheEnclosingDirectory) {
  makeTree();
  ::chown((root / "public").c_str(), 4321, 33);
  ::chmod((root / "public").c_str(), 02750);
  ConfinedDir site = ConfinedDir::open(root.string()).value();
  ASSERT_TRUE(site.makeDirsLikeParent("public/new/deeper"));
  // Each new level copies the one above it: "new" takes owner, group and mode from public, and
  // "deeper" then takes them from "new".
  for (const char* rel : {"public/new", "public/new/deeper"}) {
    struct stat st = test::statOf(root / rel);
    EXPECT_EQ(st.st_mode & 07777, 02750u) << rel;
    EXPECT_EQ(st.st_uid, 4321u) << rel;
    EXPECT_EQ(st.st_gid, 33u) << rel;
  }
  // Existing directories keep theirs; links are not followed.
  EXPECT_EQ(test::statOf(root / "public/css").st_uid, 0u);
  Result<ConfinedDir> viaLink = site.makeDirsLikeParent("public/out/x");
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().sysErrno(), ELOOP);
  EXPECT_EQ(test::entries(outside), 1u);
}

// The tree goes, links in it included; what they point at outside stays.
TEST_P(ConfinedDirTest, RemoveTreeRemovesLinksNotTargets) {
  makeTree();
  tmp.write("site/public/css/deep/a/b/c.css", "x");
  tmp.write("outside/dir/keep", "keep");
  // This link lies deep inside the tree and points to a directory, which a careless recursive
  // delete would enter and empty.
  fs::create_symlink(outside / "dir", root / "public/css/deep/dir-link");
  ConfinedDir site = ConfinedDir::open(root.string()).value();

  ASSERT_TRUE(site.removeTree("public"));
  // symlink_status does not follow links, so even a dangling link left under this name would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "public")));
  EXPECT_EQ(test::entries(root), 0u);
  EXPECT_EQ(test::readFile(outside / "secret"), "secret");
  EXPECT_EQ(test::readFile(outside / "dir/keep"), "keep");

  // Missing, or a file on the way: nothing to do.
  EXPECT_TRUE(site.removeTree("public"));
  EXPECT_TRUE(site.removeTree("missing/x"));
  tmp.write("site/file", "f");
  EXPECT_TRUE(site.removeTree("file/x"));
  ASSERT_TRUE(site.removeTree("file"));
  EXPECT_FALSE(fs::exists(root / "file"));
  // An empty path would mean the confined directory itself, which removeTree refuses to delete.
  EXPECT_FALSE(site.removeTree(""));
}

TEST_P(ConfinedDirTest, RemoveTreeOfALinkRemovesTheLinkAndGoesNoFurther) {
  makeTree();
  ConfinedDir site = ConfinedDir::open(root.string()).value();
  ASSERT_TRUE(site.removeTree("public/out"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "public/out")));
  EXPECT_EQ(test::readFile(outside / "secret"), "secret");

  // A link on the way is refused, not passed through.
  fs::create_symlink(outside, root / "public/out");
  // The link is removed only when it is the last element. As a directory on the way it gives
  // ELOOP, so nothing behind it can be deleted.
  auto through = site.removeTree("public/out/secret");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().sysErrno(), ELOOP);
  EXPECT_EQ(test::readFile(outside / "secret"), "secret");
}

TEST_P(ConfinedDirTest, ListGivesNamesInOrderWithTheirOwnTypes) {
  makeTree();
  ::mkfifo((root / "public/fifo").c_str(), 0600);
  ConfinedDir site = ConfinedDir::open(root.string()).value();
  auto entries = site.list("public");
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::pair<std::string, mode_t>> got;
  for (const auto& e : *entries) got.emplace_back(e.name, e.type);
  // Names come in sorted order, whatever order the directory yields, and the type holds only the
  // file type bits. Links are reported as S_IFLNK, not as the type of their target.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, mode_t>>{
                     {"css", S_IFDIR},
                     {"fifo", S_IFIFO},
                     {"in", S_IFLNK},
                     {"index.html", S_IFREG},
                     {"out", S_IFLNK},
                     {"secret-link", S_IFLNK},
                 }));
  EXPECT_TRUE(site.list("public/css").value().empty());

  auto link = site.list("public/out");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().sysErrno(), ELOOP);
  EXPECT_FALSE(site.list("public/index.html"));
  EXPECT_FALSE(site.list("missing"));
  // The directory itself.
  EXPECT_EQ(site.list("").value().size(), 1u);
  EXPECT_EQ(site.list(".").value().size(), 1u);
}

// The suffix names the way of resolving in the test name, so a failure shows which of the two is
// at fault.
INSTANTIATE_TEST_SUITE_P(Resolution, ConfinedDirTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

// The owner gets at least read and write and the group at least read, others get nothing, and
// execute is added for owner and group on directories and on files with any execute bit. So 0701
// gains group read and execute and loses the last digit, giving 0750, while 0000 becomes 0640.
TEST(ConfinedDir, PublicTreeMode) {
  struct Case {
    mode_t in;
    mode_t out;
  };
  for (const Case& c : std::vector<Case>{
           {S_IFREG | 0644, 0640},
           {S_IFREG | 0000, 0640},
           {S_IFREG | 0777, 0770},
           {S_IFREG | 0701, 0750},
           {S_IFDIR | 0700, 02750},
           {S_IFDIR | 04777, 06770},
           // A file never keeps a set-id bit: chown leaves set-group-ID on a
           // file without group-execute, and g+X would then arm it.
           {S_IFREG | 02700, 0750},
           {S_IFREG | 02600, 0640},
           {S_IFREG | 04755, 0750},
           {S_IFREG | 06777, 0770},
           {S_IFREG | 01644, 0640},
           // Directories keep theirs: new files below take the group.
           {S_IFDIR | 02750, 02750},
           {S_IFDIR | 01770, 03770},
       }) {
    EXPECT_EQ(publicTreeMode(c.in), c.out) << std::oct << c.in;
  }
}

TEST(ConfinedDir, Elements) {
  // Empty and "." elements are dropped, so differently spelled paths give the same list.
  EXPECT_EQ(confinedElements("a//b/./c/").value(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(confinedElements("").value().empty());
  EXPECT_FALSE(confinedElements("/etc"));
  // ".." is refused even where the path as a whole would stay inside.
  EXPECT_FALSE(confinedElements("a/../b"));
  // The explicit length keeps the NUL byte in the view. A plain literal would end at it and pass
  // as "a".
  EXPECT_FALSE(confinedElements(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace qm
