/*
 * Runs the retention pruning over throwaway directories filled from a table, then compares the
 * returned count and the surviving names with what each case expects. The helpers build archive
 * entries and read a directory back as a set, so the order of names on disk does not matter. Files
 * get explicit modification times, because age decides which archives go.
 */
#include "backup/retention.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qm {
namespace {

struct Entry {
  std::string name;
  int age;  // seconds before now; older entries have larger ages
  bool directory = false;
};

// Entry i is one second older than entry i-1 although its number is one higher. With eleven
// entries, 1010 has age 110 and is the one to go, which shows that the modification time decides
// and not the digits in the name.
std::vector<Entry> archives(const std::string& prefix, int count, int firstAge = 100) {
  std::vector<Entry> out;
  for (int i = 0; i < count; ++i) out.push_back({prefix + std::to_string(1000 + i) + ".tar.gz", firstAge + i});
  return out;
}

std::vector<Entry> operator+(std::vector<Entry> a, const std::vector<Entry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::set<std::string> names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

struct Case {
  std::string title;
  std::vector<Entry> entries;
  int keep;
  int deleted;
  std::set<std::string> gone;
};

TEST(Retention, KeepsTheNewestOfScopeAndLabel) {
  const std::string site = "site-example.com-";
  // Entries that must not count are older than this site's own, so counting them by mistake would
  // exceed the limit of ten and delete them first. A prefix match is not enough: the staging.io
  // names begin with "site-example.com-" too, but what follows is not purely digits.
  const std::vector<Case> cases = {
      {"eleven archives: the oldest goes", archives(site, 11), 10, 1, {site + "1010.tar.gz"}},
      {"ten archives: none goes", archives(site, 10), 10, 0, {}},
      {"thirteen archives: the three oldest go", archives(site, 13), 10, 3,
       {site + "1010.tar.gz", site + "1011.tar.gz", site + "1012.tar.gz"}},
      {"another site whose label begins with this one keeps its archives",
       archives(site, 10) + archives("site-example.com-staging.io-", 5, 900), 10, 0, {}},
      {"another site's archives neither count nor go",
       archives(site, 11) + archives("site-example.com-staging-", 5, 900), 10, 1, {site + "1010.tar.gz"}},
      {"names without timestamp digits do not count",
       archives(site, 10) +
           std::vector<Entry>{{site + ".tar.gz", 900}, {site + "12a.tar.gz", 900}, {site + "-5.tar.gz", 900}},
       10, 0, {}},
      {"other scopes, labels and partial files do not count",
       archives(site, 10) + archives("server-example.com-", 3, 500) + archives("site-other.com-", 3, 500) +
           std::vector<Entry>{{".site-example.com-9.tar.gz.partial", 900}, {site + "9.tar", 900}},
       10, 0, {}},
      {"matching directories are not candidates",
       archives(site, 10) + std::vector<Entry>{{site + "dir.tar.gz", 900, true}}, 10, 0, {}},
      {"keep below one deletes nothing", archives(site, 11), 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    test::TempDir dir;
    auto now = std::filesystem::file_time_type::clock::now();
    for (const Entry& e : c.entries) {
      std::filesystem::path p = dir.path() / e.name;
      if (e.directory) {
        std::filesystem::create_directory(p);
      } else {
        dir.write(e.name, "x");
      }
      // Must come after the write, which would otherwise leave the current time on the file.
      std::filesystem::last_write_time(p, now - std::chrono::seconds(e.age));
    }
    std::set<std::string> before = names(dir.path());

    EXPECT_EQ(pruneLocalBackupRetention(dir.path().string(), "site", "example.com", c.keep), c.deleted);

    // What should remain is the listing taken before pruning minus the names in gone, so an
    // unexpected deletion fails as surely as a missed one.
    std::set<std::string> expected;
    for (const std::string& n : before) {
      if (!c.gone.contains(n)) expected.insert(n);
    }
    EXPECT_EQ(names(dir.path()), expected);
  }
}

TEST(Retention, MissingDirectoryDeletesNothing) {
  test::TempDir dir;
  EXPECT_EQ(pruneLocalBackupRetention((dir.path() / "absent").string(), "site", "example.com", 10), 0);
}

}  // namespace
}  // namespace qm
