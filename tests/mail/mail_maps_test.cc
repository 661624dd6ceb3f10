/*
 * Exercises the line-based mail map files: reading, key matching, inserting, replacing and
 * removing lines, and the regexp map of virtual domains. Most tests write a file, run one edit and
 * compare the whole file afterwards, since an edit rewrites the map with trimmed lines and no
 * blank ones. A missing map reads as empty and is created by an edit, but a map that cannot be
 * read makes the edit fail. MailMapFiles derives the map paths from its dir, which each test
 * points into its own temporary directory.
 */
#include "mail/mail_maps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace qm {
namespace {

// Returns "" for a missing file as well as for an empty one, so an expected "\n" also proves that
// the file exists.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses EXPECT because ASSERT needs a function returning void. The struct is zeroed, so a failed
// stat gives mode 0 and not garbage.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(MailMaps, ReadLinesTrimsAndDropsBlankLines) {
  test::TempDir tmp;
  // Comment lines are kept as content, and the "\r" of a CRLF ending is trimmed with the other
  // blanks.
  auto p = tmp.write("map", "\n  a b  \n\n\t# note \r\nc\n   \n");
  EXPECT_EQ(readLines(p.string()).value(), (std::vector<std::string>{"a b", "# note", "c"}));
  EXPECT_TRUE(readLines((tmp.path() / "missing").string()).value().empty());
}

// A map the agent cannot read whole is not an empty map: no edit may replace
// it with the one line it meant to change.
TEST(MailMaps, UnreadableMapFailsEveryEditAndStaysIntact) {
  test::TempDir tmp;
  const MailMapFiles files{.dir = tmp.path().string()};
  for (const std::string& path : {files.aliases(), files.domains()}) {
    std::ofstream(path) << "keep@example.com x\n";
    // The real first line stays in place and the rest is a hole, for 67,108,865 bytes in all. An
    // edit that took the failed read for an empty map would shrink the file to one short line.
    std::filesystem::resize_file(path, 64 * 1024 * 1024 + 1);  // sparse, past the read limit
  }
  // Both maps were resized alike, so one size serves for both checks.
  const auto size = std::filesystem::file_size(files.aliases());

  // The three edits run in this order while the array is built, before any result is looked at.
  const Status edits[] = {
      upsertLine(files.aliases(), "new@example.com", " ", "dest@example.com"),
      removeMailboxLine(files.aliases(), "keep@example.com"),
      upsertVirtualMailboxDomain(files, "example.com"),
  };
  for (const Status& edit : edits) {
    ASSERT_FALSE(edit);
    EXPECT_NE(edit.error().message().find("file too large"), std::string::npos) << edit.error().message();
  }
  EXPECT_FALSE(readLines(files.aliases()));
  EXPECT_EQ(std::filesystem::file_size(files.aliases()), size);
  EXPECT_EQ(std::filesystem::file_size(files.domains()), size);
}

TEST(MailMaps, KeyMatchTakesSpaceOrColon) {
  struct Case {
    std::string line;
    std::string key;
    bool matches;
  };
  const Case cases[] = {
      {"a@example.com old", "a@example.com", true},
      {"a@example.com:hash:5000", "a@example.com", true},
      {"user@example.com x", "a@example.com", false},
      {"a@example.community x", "a@example.com", false},
      {"a@example.com", "a@example.com", false},
      {"A@example.com x", "a@example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(lineMatchesKey(c.line, c.key), c.matches) << c.line << " / " << c.key;
}

TEST(MailMaps, UpsertLineCases) {
  struct Case {
    const char* name;
    std::string before;  // "<missing>" when there is no file
    std::string key;
    std::string separator;
    std::string value;
    std::string after;
  };
  const Case cases[] = {
      {"missing file", "<missing>", "a@example.com", " ", "new", "a@example.com new\n"},
      {"trims and replaces", "a@example.com old\n\n  b@example.com x  \n\n", "a@example.com", " ", "new",
       "a@example.com new\nb@example.com x\n"},
      {"duplicates stay duplicates", "a@example.com 1\nb@example.com x\na@example.com 2\n", "a@example.com", " ",
       "new", "a@example.com new\nb@example.com x\na@example.com new\n"},
      {"colon form matches a space separator", "a@example.com:x\n", "a@example.com", " ", "a@example.com",
       "a@example.com a@example.com\n"},
      {"appends at the end", "# head\nb@example.com x\n", "a@example.com", ":", "h:5000", "# head\nb@example.com x\na@example.com:h:5000\n"},
      {"other keys stay", "user@example.com x\n", "a@example.com", " ", "y", "user@example.com x\na@example.com y\n"},
  };
  for (const Case& c : cases) {
    test::TempDir tmp;
    // For the missing-file case not even the parent directories exist, so the edit has to create
    // them.
    std::filesystem::path p = tmp.path() / "etc/quillmere/map";
    if (c.before != "<missing>") tmp.write("etc/quillmere/map", c.before);
    // Each line with the key is replaced where it stands, so two old entries become two equal new
    // ones. Only when no line matches is the new one appended.
    ASSERT_TRUE(upsertLine(p.string(), c.key, c.separator, c.value).has_value()) << c.name;
    EXPECT_EQ(slurp(p), c.after) << c.name;
  }
}

// A map left without entries is written as a single newline, and removing from a missing map
// creates it in that form.
TEST(MailMaps, RemoveLineCases) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"missing file", "<missing>", "\n"},
      {"no such key rewrites trimmed", "  b@example.com x \n\n", "b@example.com x\n"},
      {"both key forms go", "a@example.com x\nb@example.com y\na@example.com:h\n", "b@example.com y\n"},
      {"last entry leaves a newline", "a@example.com x\n", "\n"},
  };
  for (const Case& c : cases) {
    test::TempDir tmp;
    std::filesystem::path p = tmp.path() / "q/map";
    if (c.before != "<missing>") tmp.write("q/map", c.before);
    ASSERT_TRUE(removeMailboxLine(p.string(), "a@example.com").has_value()) << c.name;
    EXPECT_EQ(slurp(p), c.after) << c.name;
  }
}

// Stricter than lineMatchesKey, which takes either separator: here the same line is found with ":"
// and not with " ". A missing file counts as not having the key.
TEST(MailMaps, LineHasKeyTakesOnlyTheGivenSeparator) {
  test::TempDir tmp;
  auto p = tmp.write("users", "a@example.com:{ARGON2ID}x:5000:5000::/var/vmail/example.com/a::\n").string();
  EXPECT_FALSE(lineHasKey(p, "a@example.com", " "));
  EXPECT_TRUE(lineHasKey(p, "a@example.com", ":"));
  EXPECT_FALSE(lineHasKey(p, "b@example.com", ":"));
  EXPECT_FALSE(lineHasKey((tmp.path() / "missing").string(), "a@example.com", ":"));
}

// Mode 0600 for the file and 0700 for its directory apply only to what the edit creates.
TEST(MailMaps, NewFileIsPrivateExistingKeepsItsMode) {
  test::TempDir tmp;
  std::filesystem::path fresh = tmp.path() / "etc/quillmere/new-map";
  ASSERT_TRUE(upsertLine(fresh.string(), "k", " ", "v").has_value());
  EXPECT_EQ(modeOf(fresh), 0600u);
  EXPECT_EQ(modeOf(fresh.parent_path()), 0700u);

  auto existing = tmp.write("etc2/map", "k old\n", 0640);
  ::chmod(existing.parent_path().c_str(), 0755);
  // Giving a file to group 5000 generally needs root, so for other users the group part is left
  // out and just the modes are checked.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(existing.c_str(), 0, 5000), 0);
  }
  ASSERT_TRUE(upsertLine(existing.string(), "k", " ", "v").has_value());
  EXPECT_EQ(slurp(existing), "k v\n");
  EXPECT_EQ(modeOf(existing), 0640u);
  EXPECT_EQ(modeOf(existing.parent_path()), 0755u);
  if (::geteuid() == 0) {
    struct stat st{};
    ASSERT_EQ(::stat(existing.c_str(), &st), 0);
    // An edit that put a new file in place without carrying the group over would fail here.
    EXPECT_EQ(st.st_gid, 5000u);
  }
}

// The domain is trimmed and lower-cased, then each regexp metacharacter gets a backslash, so
// "a+b.example" matches only itself. The doubled backslashes are C++ escaping; the file holds one.
TEST(MailMaps, DomainKeyQuotesMetacharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {" Example.COM ", "/^example\\.com$/"},
      {"a+b.example", "/^a\\+b\\.example$/"},
      {"x*?()|[]{}^$\\", "/^x\\*\\?\\(\\)\\|\\[\\]\\{\\}\\^\\$\\\\$/"},
  };
  for (const auto& [domain, key] : cases) EXPECT_EQ(virtualDomainKey(domain), key) << domain;
}

TEST(MailMaps, DomainInsertionDropsCatchAllsAndKeepsOneLine) {
  test::TempDir tmp;
  MailMapFiles files{.dir = (tmp.path() / "q").string()};
  // Three of the four lines are catch-alls, differing in spacing and action, and go. The entry for
  // other.org stays and keeps its place ahead of the new one.
  tmp.write("q/postfix-virtual-domains.regexp", "/.+/ OK\n/^other\\.org$/ OK\n /.+/OK \n/.+/ REJECT\n");
  ASSERT_TRUE(upsertVirtualMailboxDomain(files, " Example.COM ").has_value());
  // Spelled differently from the first call but giving the same key, so no second line appears.
  ASSERT_TRUE(upsertVirtualMailboxDomain(files, "example.com").has_value());
  EXPECT_EQ(slurp(files.domains()), "/^other\\.org$/ OK\n/^example\\.com$/ OK\n");
  // A blank domain succeeds and adds nothing.
  ASSERT_TRUE(upsertVirtualMailboxDomain(files, "  ").has_value());
  EXPECT_EQ(slurp(files.domains()), "/^other\\.org$/ OK\n/^example\\.com$/ OK\n");
}

// The action matters when no space follows the pattern: "/.+/OK" is a catch-all, "/.+/REJECT" is
// not. With a space both are. A commented-out line does not count.
TEST(MailMaps, CatchAllLines) {
  const std::pair<std::string, bool> cases[] = {
      {"/.+/ OK", true},     {" /.+/OK ", true},    {"/.+/ REJECT", true},
      {"/.+/REJECT", false}, {"/^a\\.b$/ OK", false}, {"# /.+/ OK", false},
  };
  for (const auto& [line, catchAll] : cases) EXPECT_EQ(isCatchAllDomainLine(line), catchAll) << line;
}

// With nothing to remove, the map and its directory are still created, holding a lone newline.
TEST(MailMaps, CatchAllRemovalCreatesMissingFile) {
  test::TempDir tmp;
  MailMapFiles files{.dir = (tmp.path() / "q").string()};
  ASSERT_TRUE(removeCatchAllVirtualMailboxDomain(files).has_value());
  EXPECT_EQ(slurp(files.domains()), "\n");
}

}  // namespace
}  // namespace qm
