/*
 * Tests unpacking and listing tar archives with hostile or odd contents against a temporary tree.
 * The fixture gives each test a destination directory and, next to it, a directory outside that
 * must stay as it was. A test builds an archive with libarchive, or by hand from raw header
 * blocks, extracts it and then looks at files, modes, owners and error texts. Plain extraction
 * leaves out links and special files; a restore sets options that keep or map owners, make links
 * and collect the names it had to skip. Entries are handled as they are read, so what came before
 * a refused entry stays on disk.
 */
#include "host/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/archive_reader.h"
#include "support/small_tmpfs.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

struct Item {
  std::string name;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string content;
  std::string link;  // symbolic or hard link target
  // Goes before type when the entry is written: a hard link keeps the type of a regular file and
  // is told apart by this flag alone.
  bool hardLink = false;
  int uid = 0;
  int gid = 0;
};

// Writes an archive as another program would, names and modes as given.
void writeArchive(const fs::path& path, const std::vector<Item>& items, bool gzip) {
  struct archive* a = archive_write_new();
  // Plain ustar headers, with pax extensions added only for entries that need them.
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const Item& item : items) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    archive_entry_set_filetype(e, item.type);
    archive_entry_set_perm(e, item.perm);
    archive_entry_set_uid(e, item.uid);
    archive_entry_set_gid(e, item.gid);
    // Asked first, because a hard link's type is still AE_IFREG.
    if (item.hardLink) {
      archive_entry_set_hardlink(e, item.link.c_str());
    } else if (item.type == AE_IFLNK) {
      archive_entry_set_symlink(e, item.link.c_str());
    }
    // The size goes into the header, so it has to be known before the data. Links, directories and
    // special files carry none.
    archive_entry_set_size(e, item.type == AE_IFREG && !item.hardLink ? item.content.size() : 0);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << item.name << ": " << archive_error_string(a);
    if (!item.content.empty() && !item.hardLink) archive_write_data(a, item.content.data(), item.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive blocks and the gzip trailer; before that the file is not a
  // complete archive.
  archive_write_close(a);
  archive_write_free(a);
}

// An old-style (pre-POSIX) header, type flag NUL, followed by the content.
std::string oldStyleEntry(const std::string& name, const std::string& content) {
  // Zeroed, so the type flag is NUL and the place of the "ustar" magic stays empty, which is what
  // makes the header an old one.
  char h[512] = {};
  // The name field is 100 bytes long, so the name must be shorter than that; the zeros behind it
  // end it.
  std::memcpy(h, name.data(), name.size());
  // The numeric fields are octal text with a closing NUL: seven digits for mode, uid and gid,
  // eleven for size and time. A content of 3 bytes has the size 00000000003.
  std::snprintf(h + 100, 8, "%07o", 0644);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(content.size()));
  std::snprintf(h + 136, 12, "%011o", 0);
  // The checksum is the sum of the header's bytes with its own field taken as eight spaces, so
  // they must be in place before the loop adds up.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six digits and a NUL overwrite seven of the eight spaces; the last one stays, as the format
  // wants it.
  std::snprintf(h + 148, 8, "%06o", sum);
  std::string out(h, sizeof h);
  out += content;
  // Content is filled up to whole blocks of 512 bytes: 3 bytes get 509 zeros. The outer remainder
  // makes it none, not 512, for empty content or a full block.
  out.append((512 - content.size() % 512) % 512, '\0');
  return out;
}

class ArchiveExtract : public ::testing::Test {
 protected:
  // Declared first, because the initialisers of dest and outside use it.
  test::TempDir tmp;
  fs::path dest = tmp.path() / "release";
  // A sibling of dest, so "../outside" in an entry or link points right here.
  fs::path outside = tmp.path() / "outside";

  void SetUp() override {
    fs::create_directories(dest);
    fs::create_directories(outside);
  }

  // Archives are written beside dest, not into it, so counting the entries of dest sees extracted
  // files only. The gzip flag is independent of the name, which lets a test give an archive the
  // wrong ending.
  fs::path archive(const std::string& name, const std::vector<Item>& items, bool gzip = true) {
    fs::path p = tmp.path() / name;
    writeArchive(p, items, gzip);
    return p;
  }

  Status extract(const fs::path& archivePath) { return extractTarGzSafe(archivePath.string(), dest.string()); }
};

TEST_F(ArchiveExtract, NamesLandInsideTheDestination) {
  // A leading slash is dropped, "./" and "." mean the destination itself, and ".." is fine while
  // the name stays inside: x/y/../z.txt becomes x/z.txt.
  fs::path a = archive("app.tar.gz", {
                                         {.name = "/etc/passwd", .content = "root"},
                                         {.name = "./", .type = AE_IFDIR, .perm = 0755},
                                         {.name = ".", .type = AE_IFDIR, .perm = 0755},
                                         {.name = "./a/./b//c.txt", .content = "c"},
                                         {.name = "x/y/../z.txt", .content = "z"},
                                         {.name = "empty/dir/", .type = AE_IFDIR, .perm = 0755},
                                     });
  Status got = extract(a);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(test::readFile(dest / "etc/passwd"), "root");
  EXPECT_EQ(test::readFile(dest / "a/b/c.txt"), "c");
  EXPECT_EQ(test::readFile(dest / "x/z.txt"), "z");
  EXPECT_TRUE(fs::is_directory(dest / "empty/dir"));
  EXPECT_EQ(test::entries(dest), 4u);  // etc, a, x, empty
  EXPECT_EQ(test::entries(outside), 0u);
}

TEST_F(ArchiveExtract, NamesThatClimbOutAreRefusedWithTheStoredName) {
  // Two refusals with different texts. a/../../x comes down to ../x, a name beyond the parent, and
  // is called unsafe; a/../.. comes down to the parent itself and is called outside the target.
  // The message quotes the name as stored, not the reduced one.
  struct Case {
    std::string name;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"../x", "blocked unsafe archive path: ../x"},
           {"a/../../x", "blocked unsafe archive path: a/../../x"},
           {"../outside/x", "blocked unsafe archive path: ../outside/x"},
           {"a/b/../../../outside/x", "blocked unsafe archive path: a/b/../../../outside/x"},
           {"..", "blocked archive path outside target: .."},
           {"/..", "blocked archive path outside target: /.."},
           {"a/../..", "blocked archive path outside target: a/../.."},
       }) {
    // The good entry comes first to show that a refusal stops the extraction but does not undo it.
    fs::path a = archive("bad.tar.gz", {{.name = "first.txt", .content = "1"}, {.name = c.name, .content = "x"}});
    Status got = extract(a);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want);
    // What came before stays; nothing reached the outside.
    EXPECT_EQ(test::readFile(dest / "first.txt"), "1");
    EXPECT_EQ(test::entries(outside), 0u) << c.name;
    // This is where "../x" would have landed, next to the destination.
    EXPECT_FALSE(fs::exists(tmp.path() / "x")) << c.name;
  }
}

TEST_F(ArchiveExtract, LinksAndSpecialFilesAreNotMade) {
  // The names sym and dirlink come twice, first as links and later as a file and as the parent of
  // one. Since the links were left out, the later entries find nothing in their way and become a
  // plain file and a real directory.
  fs::path a = archive("links.tar.gz", {
                                           {.name = "target.txt", .content = "t"},
                                           {.name = "sym", .type = AE_IFLNK, .perm = 0777, .link = "/etc/passwd"},
                                           {.name = "dirlink", .type = AE_IFLNK, .perm = 0777, .link = "../outside"},
                                           {.name = "hard", .link = "target.txt", .hardLink = true},
                                           {.name = "fifo", .type = AE_IFIFO, .perm = 0644},
                                           {.name = "null", .type = AE_IFCHR, .perm = 0666},
                                           {.name = "sym", .content = "plain"},
                                           {.name = "dirlink/x", .content = "inside"},
                                       });
  Status got = extract(a);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(S_ISREG(test::statOf(dest / "sym").st_mode));
  EXPECT_EQ(test::readFile(dest / "sym"), "plain");
  EXPECT_TRUE(S_ISDIR(test::statOf(dest / "dirlink").st_mode));
  EXPECT_EQ(test::readFile(dest / "dirlink/x"), "inside");
  // A hard link made from "hard" would have raised this count to 2.
  EXPECT_EQ(test::statOf(dest / "target.txt").st_nlink, 1u);
  for (const char* name : {"hard", "fifo", "null"}) {
    // symlink_status does not follow links, so even a dangling link under one of these names would
    // be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / name))) << name;
  }
  EXPECT_EQ(test::entries(outside), 0u);
}

TEST_F(ArchiveExtract, ModesArePermissionBitsOnly) {
  // Files lose set-id bits, and a file stored with no permissions at all gets 0644. Directories
  // get 0750 whatever the archive says, and so do parents such as deep that have no entry of their
  // own.
  fs::path a = archive("modes.tar.gz", {
                                           {.name = "suid", .perm = 04755, .content = "#!/bin/sh\n"},
                                           {.name = "zero", .perm = 0, .content = "0"},
                                           {.name = "private", .perm = 0600, .content = "p"},
                                           {.name = "open", .perm = 0777, .content = "o"},
                                           {.name = "sticky", .type = AE_IFDIR, .perm = 01777},
                                           {.name = "deep/parent/file", .perm = 0644, .content = "f"},
                                       });
  // A umask of 077 would take the group and other bits from files made the usual way, so the
  // expected modes hold only if they are set explicitly. It is put back before the assertions,
  // which may leave the test early.
  mode_t old = ::umask(077);
  Status got = extract(a);
  ::umask(old);
  ASSERT_TRUE(got) << got.error().message();
  struct Case {
    std::string rel;
    mode_t mode;
  };
  for (const Case& c : std::vector<Case>{
           {"suid", 0755},
           {"zero", 0644},
           {"private", 0600},
           {"open", 0777},
           {"sticky", 0750},
           {"deep", 0750},
           {"deep/parent", 0750},
           {"deep/parent/file", 0644},
       }) {
    // The mask covers the set-id and sticky bits too, so a special bit left behind would fail the
    // comparison.
    EXPECT_EQ(test::statOf(dest / c.rel).st_mode & 07777, c.mode) << c.rel;
  }
}

TEST_F(ArchiveExtract, KeepOwnersGivesBackStoredOwnersAndDirectoryModes) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  fs::path a = archive("owned.tar.gz", {
                                           {.name = "site", .type = AE_IFDIR, .perm = 0755},
                                           {.name = "site/public", .type = AE_IFDIR, .perm = 02775, .uid = 1234, .gid = 33},
                                           {.name = "site/public/index.html", .perm = 04664, .content = "hi", .uid = 1234, .gid = 1234},
                                           {.name = "site/public/tool", .perm = 02755, .content = "#!/bin/sh\n", .uid = 1234, .gid = 33},
                                           {.name = "site/odd", .type = AE_IFDIR, .perm = 07755, .uid = 1234, .gid = 33},
                                           {.name = "site/bare", .type = AE_IFDIR, .perm = 02000, .uid = 1234, .gid = 33},
                                       });
  // With owners kept, a directory also keeps its stored permissions: 07755 becomes 02755, losing
  // set-user-ID and sticky. One stored as 02000 has no permission bits, so it falls back to 0750
  // and ends as 02750.
  ASSERT_TRUE(extractTarGzSafe(a.string(), dest.string(), {.keepOwners = true}));
  struct Case {
    std::string rel;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  for (const Case& c : std::vector<Case>{
           {"site", 0755, 0, 0},
           // Directories keep set-group-ID only; files no set-id bit.
           {"site/public", 02775, 1234, 33},
           {"site/public/index.html", 0664, 1234, 1234},
           {"site/public/tool", 0755, 1234, 33},
           {"site/odd", 02755, 1234, 33},
           {"site/bare", 02750, 1234, 33},
       }) {
    struct stat st = test::statOf(dest / c.rel);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.rel;
    EXPECT_EQ(st.st_uid, c.uid) << c.rel;
    EXPECT_EQ(st.st_gid, c.gid) << c.rel;
  }

  // Without the option everything stays the agent's.
  fs::remove_all(dest / "site");
  // The same archive into an emptied place: the directory stored as 02775 is back to 0750, without
  // its set-group-ID bit.
  ASSERT_TRUE(extract(a));
  EXPECT_EQ(test::statOf(dest / "site/public/index.html").st_uid, 0u);
  EXPECT_EQ(test::statOf(dest / "site/public").st_mode & 07777, 0750u);
}

TEST_F(ArchiveExtract, ListingStreamsTheStoredNames) {
  fs::path a = archive("list.tar.gz", {
                                          {.name = "www", .type = AE_IFDIR, .perm = 0755},
                                          {.name = "www/a.txt", .content = "a"},
                                          {.name = "../climb", .content = "x"},
                                          {.name = "www/link", .type = AE_IFLNK, .link = "/etc"},
                                      });
  std::vector<std::string> names;
  ASSERT_TRUE(listArchiveEntries(a.string(), [&](std::string_view n) { names.emplace_back(n); }));
  // Listing writes nothing, so a name that climbs out is reported rather than refused, and links
  // are listed as well. The slash after www was added when the archive was written, as tar marks
  // directories.
  EXPECT_EQ(names, (std::vector<std::string>{"www/", "www/a.txt", "../climb", "www/link"}));

  // The name ends in .tar.gz, so gzip is expected, and the uncompressed tar fails at its first
  // bytes.
  Status plain = listArchiveEntries(archive("plain.tar.gz", {{.name = "f"}}, false).string(), [](std::string_view) {});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "gzip: invalid header");
  tmp.write("text.tar.gz", "plain text");
  EXPECT_FALSE(listArchiveEntries((tmp.path() / "text.tar.gz").string(), [](std::string_view) {}));
  EXPECT_EQ(test::entries(dest), 0u);
}

TEST_F(ArchiveExtract, FormatFollowsTheName) {
  std::vector<Item> items = {{.name = "f.txt", .content = "f"}};
  // Plain tar under any case of ".tar" is read as it is.
  for (const char* name : {"plain.tar", "plain.TAR", "plain.Tar"}) {
    // Emptied for each name, so that f.txt cannot be left over from the round before.
    fs::remove_all(dest);
    fs::create_directories(dest);
    Status got = extract(archive(name, items, false));
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    EXPECT_EQ(test::readFile(dest / "f.txt"), "f") << name;
  }
  // Every name here is read as gzip, even .zip or one without an ending; among the names tested
  // only .tar means uncompressed.
  for (const char* name : {"app.tar.gz", "app.tgz", "app.zip", "app"}) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    Status got = extract(archive(name, items, true));
    ASSERT_TRUE(got) << name << ": " << got.error().message();
    EXPECT_EQ(test::readFile(dest / "f.txt"), "f") << name;
  }

  // gzip named .tar: the tar reader does not know it.
  fs::remove_all(dest);
  fs::create_directories(dest);
  Status gz = extract(archive("zipped.tar", items, true));
  ASSERT_FALSE(gz);
  // The text is libarchive's own: for a .tar name the reader is not set up to undo gzip, so the
  // compressed bytes are no known format.
  EXPECT_NE(gz.error().message().find("Unrecognized archive format"), std::string::npos) << gz.error().message();
  // Plain tar under a gzip name is no gzip.
  Status plain = extract(archive("plain.tar.gz", items, false));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "gzip: invalid header");
  EXPECT_EQ(test::entries(dest), 0u);
}

TEST_F(ArchiveExtract, EmptyArchiveWritesNothing) {
  // An archive without entries is a success in both formats, not a read error.
  for (bool gzip : {true, false}) {
    Status got = extract(archive(gzip ? "empty.tar.gz" : "empty.tar", {}, gzip));
    ASSERT_TRUE(got) << got.error().message();
  }
  EXPECT_EQ(test::entries(dest), 0u);
}

TEST_F(ArchiveExtract, OldStyleEntries) {
  // These headers have no type for directories, so the trailing slash of olddir/ is what marks
  // one. The 1024 zero bytes are the two empty blocks that end a tar file.
  std::string data = oldStyleEntry("old.txt", "old") + oldStyleEntry("olddir/", "") + std::string(1024, '\0');
  tmp.write("old.tar", data);
  Status got = extract(tmp.path() / "old.tar");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(test::readFile(dest / "old.txt"), "old");
  EXPECT_TRUE(fs::is_directory(dest / "olddir"));
}

TEST_F(ArchiveExtract, ReadErrorsStopWithTheReadersText) {
  std::string data = oldStyleEntry("first.txt", "1") + oldStyleEntry("cut.txt", std::string(2000, 'x'));
  // The second entry takes 512 bytes of header and 2048 of padded content. Without the last 1024
  // bytes the header still promises 2000 bytes, but only 1024 follow.
  data.resize(data.size() - 1024);
  tmp.write("cut.tar", data);
  Status got = extract(tmp.path() / "cut.tar");
  ASSERT_FALSE(got);
  // Without its first letter the word matches in either case.
  EXPECT_NE(got.error().message().find("runcated"), std::string::npos) << got.error().message();
  EXPECT_EQ(test::readFile(dest / "first.txt"), "1");

  Status missing = extract(tmp.path() / "missing.tar.gz");
  ASSERT_FALSE(missing);
  // A missing archive fails on opening, with the path and the system's reason in the message.
  EXPECT_EQ(missing.error().message(), "open " + (tmp.path() / "missing.tar.gz").string() + ": no such file or directory");
}

// The destination belongs to someone who may have planted links in it:
// nothing is written through one.
TEST_F(ArchiveExtract, PlantedLinksInTheDestinationAreNotFollowed) {
  tmp.write("outside/secret", "secret");
  // One link stands for a directory on the way to an entry, the next for the entry's own name; the
  // two are treated differently below.
  fs::create_symlink(outside, dest / "sub");
  fs::create_symlink(outside / "secret", dest / "secret");
  for (const char* name : {"sub/x", "sub/deeper/x"}) {
    Status got = extract(archive("planted.tar.gz", {{.name = name, .content = "evil"}}));
    ASSERT_FALSE(got) << name;
    // ELOOP is what the kernel returns when an open that must not follow links meets one. It is
    // passed on as the error's errno, at the first step of the path and for a missing directory
    // below it alike.
    EXPECT_EQ(got.error().sysErrno(), ELOOP) << name << ": " << got.error().message();
  }
  // A link at the entry's own name is replaced, as tar does, never written through.
  ASSERT_TRUE(extract(archive("planted.tar.gz", {{.name = "secret", .content = "evil"}})));
  EXPECT_FALSE(fs::is_symlink(dest / "secret"));
  EXPECT_EQ(test::readFile(dest / "secret"), "evil");
  // A directory entry goes through the same check as a file, so nothing is created behind the
  // link.
  Status dir = extract(archive("planted-dir.tar.gz", {{.name = "sub/d", .type = AE_IFDIR, .perm = 0755}}));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().sysErrno(), ELOOP);
  EXPECT_EQ(test::entries(outside), 1u);
  EXPECT_EQ(test::readFile(outside / "secret"), "secret");

  // The destination itself given as a link.
  fs::create_symlink(outside, tmp.path() / "release-link");
  // A link as the last part of the destination path is refused too, although it leads to an
  // existing directory.
  Status viaLink = extractTarGzSafe(archive("ok.tar.gz", {{.name = "x", .content = "x"}}).string(),
                                    (tmp.path() / "release-link").string());
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(test::entries(outside), 1u);
}

// The floor is the smaller of a twentieth of the file system and 1 GiB. 10 GiB gives 512 MiB; at
// 20 GiB both limits are equal, and from there on it stays at 1 GiB, where 2000 GiB would
// otherwise ask for 100.
TEST(ExtractionFreeSpaceFloor, FivePercentUpToOneGiB) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  constexpr std::uint64_t GiB = 1024 * MiB;
  struct Case {
    std::uint64_t size;
    std::uint64_t floor;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0},
           {100 * MiB, 5 * MiB},
           {10 * GiB, 512 * MiB},
           {20 * GiB, GiB},
           {2000 * GiB, GiB},
       }) {
    EXPECT_EQ(extractionFreeSpaceFloor(c.size), c.floor) << c.size;
  }
}

// On a small file system of its own (a tmpfs in a private mount namespace
// of a child process): files go in while the floor is kept, the one that
// would break it is refused before a byte of it is written.
// A restore: owners kept, links made as tar makes them, what cannot be
// made named.
TEST_F(ArchiveExtract, RestoreMakesLinksLastAndNamesWhatItSkips) {
  tmp.write("outside/secret", "secret");
  ::chmod(dest.c_str(), 02750);
  ::chown(dest.c_str(), 4321, 33);
  fs::path a = archive("site.tar.gz", {
                                          {.name = "pub/page.html", .content = "page", .uid = 4321},
                                          {.name = "pub/rel", .type = AE_IFLNK, .link = "page.html", .uid = 4321},
                                          {.name = "pub/abs", .type = AE_IFLNK, .link = (outside / "secret").string()},
                                          {.name = "pub/hard", .link = "pub/page.html", .hardLink = true},
                                          // A link, then an entry through it.
                                          {.name = "evil", .type = AE_IFLNK, .link = outside.string()},
                                          {.name = "evil/x", .content = "evil"},
                                          {.name = "pipe", .type = AE_IFIFO},
                                          {.name = "up", .link = "../outside/secret", .hardLink = true},
                                          {.name = "abs-hard", .link = (outside / "secret").string(), .hardLink = true},
                                      });
  std::vector<std::string> skipped;
  // This form takes a directory that is already open instead of a path.
  ConfinedDir destination = ConfinedDir::open(dest.string()).value();
  Status got = extractTarGzSafe(a.string(), destination,
                                {.keepOwners = true, .makeLinks = true, .requireGzip = true, .skipped = &skipped});
  ASSERT_TRUE(got) << got.error().message();
  // The text of a link is restored as stored, even an absolute one that leads out of the
  // destination: making a link writes nothing to where it points.
  EXPECT_EQ(fs::read_symlink(dest / "pub/rel"), "page.html");
  EXPECT_EQ(fs::read_symlink(dest / "pub/abs"), outside / "secret");
  EXPECT_EQ(test::readFile(dest / "pub/rel"), "page");
  // The same inode number shows a real hard link, not a copy of the content.
  EXPECT_EQ(test::statOf(dest / "pub/hard").st_ino, test::statOf(dest / "pub/page.html").st_ino);
  EXPECT_EQ(test::statOf(dest / "pub/page.html").st_uid, 4321u);
  struct stat rel {};
  // lstat looks at the link itself; a plain stat would give the owner of page.html, which is the
  // same number and would prove nothing.
  ASSERT_EQ(::lstat((dest / "pub/rel").c_str(), &rel), 0);
  EXPECT_EQ(rel.st_uid, 4321u);
  // pub/ is not listed: it takes after the destination.
  struct stat pub = test::statOf(dest / "pub");
  EXPECT_EQ(pub.st_mode & 07777, 02750u);
  EXPECT_EQ(pub.st_uid, 4321u);
  EXPECT_EQ(pub.st_gid, 33u);
  // The link evil waits until the other entries are done, so evil/x has already made a real
  // directory of that name. Nothing is written through the link, and the link itself can no longer
  // be made.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dest / "evil")));
  EXPECT_EQ(test::readFile(dest / "evil/x"), "evil");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "pipe")));
  EXPECT_EQ(test::entries(outside), 1u);
  EXPECT_EQ(test::readFile(outside / "secret"), "secret");
  // evil comes last although it stands before pipe in the archive, because symbolic links are made
  // at the end. A hard link may only join a file that this same archive restored, so the existing
  // file outside is no valid target.
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "pipe (FIFO)",
                         "up (hard link to a name outside the target)",
                         "abs-hard (hard link to " + (outside / "secret").string() + ", which this archive did not restore)",
                         "evil (symbolic link where a directory is)",
                     }));
}

// A restore into one account's tree: owners outside the kept ones become
// the account's, links always do, and only the tree asked for is unpacked,
// relative to it.
TEST_F(ArchiveExtract, RestoreOfOneTreeWithOwnersMapped) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  tmp.write("outside/wp-config.php", "theirs");
  fs::path a = archive("server.tar.gz", {
      {.name = "www", .type = AE_IFDIR, .perm = 0755},
      {.name = "www/quillmere", .type = AE_IFDIR, .perm = 0755},
      {.name = "www/quillmere/a.com", .type = AE_IFDIR, .perm = 0755},
      {.name = "www/quillmere/a.com/public", .type = AE_IFDIR, .perm = 02750, .uid = 1000, .gid = 33},
      {.name = "www/quillmere/a.com/public/own.html", .content = "own", .uid = 1000, .gid = 1000},
      {.name = "www/quillmere/a.com/public/web.html", .content = "web", .uid = 33, .gid = 33},
      {.name = "www/quillmere/a.com/public/root.html", .content = "root", .uid = 0, .gid = 0},
      {.name = "www/quillmere/a.com/public/theirs.html", .content = "x", .uid = 2000, .gid = 2000},
      {.name = "www/quillmere/a.com/public/leak", .type = AE_IFLNK, .link = (outside / "wp-config.php").string(),
       .uid = 2000, .gid = 2000},
      {.name = "www/quillmere/a.com/public/rootlink", .type = AE_IFLNK, .link = "root.html"},
      {.name = "www/quillmere/a.com/public/hard", .link = "www/quillmere/a.com/public/own.html", .hardLink = true},
      {.name = "www/quillmere/a.com/public/hard-out", .link = "www/quillmere/b.com/x", .hardLink = true},
      {.name = "www/quillmere/b.com/public/wp-config.php", .content = "b", .uid = 2000},
      {.name = "www/quillmere/a.com.old/x", .content = "old"},
      {.name = "www/html/index.html", .content = "default"},
  });
  // Owners 0, 1000 and 33 are kept as stored. Any other, such as 2000, becomes 1000, so no file
  // ends up with an account unknown to this site.
  const OwnerRule owners{.uid = 1000, .gid = 1000, .keptUids = {0, 1000, 33}, .keptGids = {0, 1000, 33}};
  std::vector<std::string> skipped;
  ConfinedDir destination = ConfinedDir::open(dest.string()).value();
  // onlyBelow may have slashes at both ends, although the archive's names start without one. Names
  // are written relative to that tree: www/quillmere/a.com/public lands in public.
  Status got = extractTarGzSafe(a.string(), destination,
                                {.keepOwners = true, .owners = &owners, .makeLinks = true, .requireGzip = true,
                                 .skipped = &skipped, .onlyBelow = "/www/quillmere/a.com/"});
  ASSERT_TRUE(got) << got.error().message();
  struct Case {
    std::string rel;
    uid_t uid;
    gid_t gid;
  };
  // rootlink is stored with owner 0, which is in the kept list, and still becomes 1000: links do
  // not use that list. root.html next to it keeps 0.
  for (const Case& c : std::vector<Case>{
           {"public", 1000, 33},
           {"public/own.html", 1000, 1000},
           {"public/web.html", 33, 33},
           {"public/root.html", 0, 0},
           {"public/theirs.html", 1000, 1000},
           {"public/leak", 1000, 1000},
           {"public/rootlink", 1000, 1000},
       }) {
    SCOPED_TRACE(c.rel);
    struct stat st {};
    ASSERT_EQ(::lstat((dest / c.rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
  }
  // The target of a hard link is stored as a full name from the archive's root, so it has to be
  // cut down to the chosen tree just like the entry names.
  EXPECT_EQ(test::statOf(dest / "public/hard").st_ino, test::statOf(dest / "public/own.html").st_ino);
  // Only the hard link into b.com is reported. Entries outside the chosen tree, such as those of
  // b.com itself, are left out without a word, since they were not asked for.
  EXPECT_EQ(skipped, (std::vector<std::string>{"www/quillmere/a.com/public/hard-out (hard link to a name outside "
                                               "the target)"}));
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(dest)) top.push_back(e.path().filename().string());
  EXPECT_EQ(top, (std::vector<std::string>{"public"}));

  struct Place {
    std::string name;
    EntryPlace place;
  };
  // onTheWay marks a parent of the wanted tree, the root included. The comparison goes by whole
  // path parts, so a.com.old is outside although it begins with the same letters as a.com.
  for (const Place& p : std::vector<Place>{
           {"www/", EntryPlace::onTheWay},
           {"./www/quillmere", EntryPlace::onTheWay},
           {"/", EntryPlace::onTheWay},
           {"www/quillmere/a.com", EntryPlace::inside},
           {"www/quillmere/a.com/public/x", EntryPlace::inside},
           {"www/quillmere/a.com.old/x", EntryPlace::outside},
           {"www/quillmere/b.com", EntryPlace::outside},
           {"quillmere/agent.env", EntryPlace::outside},
       }) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(placeOfEntry(p.name, "www/quillmere/a.com"), p.place);
  }
  // With no tree named, everything is inside.
  EXPECT_EQ(placeOfEntry("anything", ""), EntryPlace::inside);
}

TEST_F(ArchiveExtract, ExistingNamesAreReplacedNeverWrittenThrough) {
  tmp.write("outside/secret", "secret");
  // Both names share one inode, so opening the existing file and emptying it would have changed
  // the secret outside as well.
  fs::create_hard_link(outside / "secret", dest / "shared");
  ASSERT_TRUE(extract(archive("replace.tar.gz", {{.name = "shared", .content = "new"}})));
  EXPECT_EQ(test::readFile(dest / "shared"), "new");
  EXPECT_EQ(test::readFile(outside / "secret"), "secret");
  // Down from 2 to 1: the old name was removed and a new file put in its place.
  EXPECT_EQ(test::statOf(outside / "secret").st_nlink, 1u);
}

TEST_F(ArchiveExtract, GzipRequiredWhateverTheName) {
  for (const char* name : {"plain.tar", "plain.tar.gz"}) {
    SCOPED_TRACE(name);
    fs::path a = archive(name, {{.name = "f", .content = "f"}}, false);
    ConfinedDir destination = ConfinedDir::open(dest.string()).value();
    // requireGzip overrides the rule that goes by the name, so plain.tar, which is otherwise read
    // as it is, is refused. The message names the archive, unlike the "gzip: invalid header" of
    // the rule by name.
    Status got = extractTarGzSafe(a.string(), destination, {.requireGzip = true});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), a.string() + ": not in gzip format");
    // Listing takes the same demand as an argument and fails with the same text, before a name is
    // reported.
    Status listed = listArchiveEntries(a.string(), [](std::string_view) {}, TarReader::Compression::gzip);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), a.string() + ": not in gzip format");
  }
  EXPECT_EQ(test::entries(dest), 0u);
}

TEST_F(ArchiveExtract, FreeSpaceFloorIsKept) {
  const std::size_t MiB = 1024 * 1024;
  // 75 MiB of repeated letters: tiny as a gzip file, but more than the small file system can hold
  // when unpacked.
  fs::path a = archive("big.tar.gz", {
                                         {.name = "one", .content = std::string(25 * MiB, 'a')},
                                         {.name = "two", .content = std::string(25 * MiB, 'b')},
                                         {.name = "three", .content = std::string(25 * MiB, 'c')},
                                     });
  fs::path mnt = tmp.path() / "small";
  fs::create_directories(mnt);
  // The lambda reports through its returned text, because it runs in the child process, where a
  // failed expectation would not reach this test.
  test::SmallTmpfsRun run = test::inSmallTmpfs(mnt, [&] {
    Status got = extractTarGzSafe(a.string(), mnt.string());
    std::string written;
    for (const char* name : {"one", "two", "three"}) {
      struct stat st {};
      // Shows which files exist at all, so a third file that was created and then given up would
      // appear here too.
      if (::lstat((mnt / name).c_str(), &st) == 0) written += std::string(name) + " ";
    }
    return (got ? std::string("ok") : got.error().message()) + "\n" + written;
  });
  // Mounting may not be permitted where the tests run; that skips the test instead of failing it.
  if (!run.mounted) GTEST_SKIP() << "no private tmpfs here: " << run.text;
  ASSERT_TRUE(run.exited) << run.text;
  // The first file leaves about 39 MiB and the second about 14, both above the floor. The third
  // needs 25, so it is refused by its announced size, and the first two stay.
  const std::string& out = run.text;
  // 64 MiB: floor 3.2 MiB; after two files about 14 MiB are left.
  EXPECT_EQ(out,
            "extract three: not enough free space: writing it would leave less than 3.2 MB free on the file system\n"
            "one two ");
}

}  // namespace
}  // namespace qm
