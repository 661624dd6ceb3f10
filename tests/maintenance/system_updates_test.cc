// The upgrade listing read from apt-get's simulation, the report forms, and
// the status file's three readings.
#include <gtest/gtest.h>

#include "maintenance/system_updates.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

TEST(AptUpgradeList, InstLinesOnly) {
  // The sample mixes notes, a summary, Inst lines and Conf lines. Both packages appear in three
  // places, yet each must be listed once, from its Inst line.
  const std::string simulation =
      "NOTE: This is only a simulation!\n"
      "Reading package lists...\n"
      "The following packages will be upgraded:\n"
      "  libc6 mfdemo\n"
      "2 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.\n"
      "Inst libc6 [2.36-9] (2.36-9+deb12u4 Debian:12.5/stable [amd64])\n"
      "Inst mfdemo [1.0] (1.1 localhost [all])\n"
      "Conf libc6 (2.36-9+deb12u4 Debian:12.5/stable [amd64])\n"
      "Conf mfdemo (1.1 localhost [all])\n";
  // The line is split at spaces and the second, third and fourth fields are kept. The opening
  // parenthesis stays because it is part of the fourth field, while the closing one belongs to a
  // later field and is dropped.
  EXPECT_EQ(aptUpgradeList(simulation),
            "libc6 [2.36-9] -> (2.36-9+deb12u4\n"
            "mfdemo [1.0] -> (1.1");
}

// The fields are taken by position, whatever they hold. Missing ones become empty, so "Inst short"
// gives "short", two spaces and an arrow. A line counts only if it begins with "Inst" and a space,
// which rules out the indented, longer and tabbed forms.
TEST(AptUpgradeList, EdgeForms) {
  struct Case {
    std::string simulation;
    std::string list;
  } cases[] = {
      {"", ""},
      {"0 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.\n", ""},
      // A new package has no installed version in brackets.
      {"Inst newpkg (2.0 Debian:12/stable [amd64])\n", "newpkg (2.0 -> Debian:12/stable"},
      {"Inst short\n", "short  -> "},
      {" Inst indented [1] (2 x)\nInstx a b c\n", ""},
      {"Inst\ttabbed\t[1]\t(2 x)\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(aptUpgradeList(c.simulation), c.list) << c.simulation;
}

TEST(AptUpgradeList, AtMostEightyLines) {
  std::string simulation;
  for (int i = 0; i < 100; ++i) simulation += "Inst p" + std::to_string(i) + " [1] (2 x)\n";
  const std::string list = aptUpgradeList(simulation);
  // Eighty lines hold 79 newlines, as the last line has none. Entries p0 to p79 stay and p80 to
  // p99 are dropped.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 79);
  EXPECT_TRUE(list.starts_with("p0 [1] -> (2\n"));
  EXPECT_TRUE(list.ends_with("\np79 [1] -> (2"));
}

// Streamed in pieces of every size, lines split anywhere: the same list.
TEST(AptUpgradeLister, PiecesGiveTheWholeList) {
  // The long lines test the limit on what is held between pieces: the Inst line of 5000 characters
  // is left out of the list, and the lines after it must still be read. The final line has no
  // newline and must be listed all the same.
  const std::string simulation =
      "Reading package lists...\n" + std::string(10000, 'x') + "\nInst " + std::string(5000, 'y') +
      "\nInst libc6 [2.36-9] (2.36-9+deb12u4 Debian:12.5/stable [amd64])\nInst mfdemo [1.0] (1.1 localhost [all])";
  const std::string whole = "libc6 [2.36-9] -> (2.36-9+deb12u4\nmfdemo [1.0] -> (1.1";
  // A size of 1 splits every line between all its characters, while 100000 passes the whole text
  // in one call.
  for (std::size_t size : {1, 2, 7, 64, 4096, 100000}) {
    SCOPED_TRACE(size);
    AptUpgradeLister lister;
    // substr stops at the end of the text, so the last piece may be shorter than size.
    for (std::size_t at = 0; at < simulation.size(); at += size) lister.feed(std::string_view(simulation).substr(at, size));
    EXPECT_EQ(lister.list(), whole);
  }
}

// Thousands of pending packages: the summary apt-get prints before its Inst
// lines is larger than the runner keeps of any output.
TEST(SystemUpdatesCheck, ListsTheFirstEightyBehindALongSummary) {
  test::TempDir dir;
  // Calls whose first argument is not -s, such as the refresh, exit at once with success and print
  // nothing. Only the simulation prints the 6000 names and Inst lines.
  dir.script("apt-get",
             "[ \"$1\" = -s ] || exit 0\n"
             "echo 'The following packages will be upgraded:'\n"
             "i=0; while [ $i -lt 6000 ]; do echo \"  package-with-a-long-name-$i another-package-$i\"; "
             "i=$((i+1)); done\n"
             "echo '6000 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.'\n"
             "i=0; while [ $i -lt 6000 ]; do echo \"Inst p$i [1.0] (2.0 Debian:12/stable [amd64])\"; "
             "i=$((i+1)); done\n");
  // The temporary directory comes first, so its apt-get is found before any in the system
  // directories.
  test::ScopedPath path(dir.path().string() + ":/usr/bin:/bin");
  Result<std::string> report = capabilitySystemUpdatesCheck(CapabilityPayload{});
  ASSERT_TRUE(report) << report.error().message();
  // The first blank line ends the header, so the list starts two characters after it is found.
  std::string list = report->substr(report->find("\n\n") + 2);
  std::string want;
  for (int i = 0; i < 80; ++i) want += (i ? "\n" : "") + ("p" + std::to_string(i)) + " [1.0] -> (2.0";
  EXPECT_EQ(list, want);
  // The count covers all 6000 Inst lines although the list stops at 80, so the two must not be
  // derived from each other.
  EXPECT_TRUE(report->starts_with("pending_updates=6000\n")) << report->substr(0, 40);
}

TEST(SystemUpdateReports, Forms) {
  // The blank line after the header stays even with an empty list, so a reader can always split
  // there.
  EXPECT_EQ(systemUpdatesCheckReport(0, false, ""), "pending_updates=0\nreboot_required=false\n\n");
  // The trailing newline of the list is trimmed.
  EXPECT_EQ(systemUpdatesCheckReport(1, true, "mfdemo [1.0] -> (1.1\n"),
            "pending_updates=1\nreboot_required=true\n\nmfdemo [1.0] -> (1.1");
  // The apply report puts the command's output first and the two values after it, the reverse of
  // the check report.
  EXPECT_EQ(systemUpdatesApplyReport("{\"ok\":true}", 3, false),
            "{\"ok\":true}\npending_updates=3\nreboot_required=false");
}

TEST(ReadSystemUpdateStatus, ThreeReadings) {
  test::TempDir dir;
  const std::string missing = (dir.path() / "missing.json").string();
  EXPECT_EQ(readSystemUpdateStatus(missing), "system_update_status=unavailable\nstatus_file=" + missing);
  // A file with nothing but whitespace counts as empty, which is kept apart from a missing file.
  const std::string empty = dir.write("empty.json", " \n\t\n").string();
  EXPECT_EQ(readSystemUpdateStatus(empty), "system_update_status=empty\nstatus_file=" + empty);
  // Only the outer whitespace is trimmed; the newline inside the JSON is kept, since the text is
  // passed on as it stands.
  const std::string full = dir.write("status.json", "\n  {\"result\": \"ok\",\n \"upgraded\": 2}\n\n").string();
  EXPECT_EQ(readSystemUpdateStatus(full), "{\"result\": \"ok\",\n \"upgraded\": 2}");
  // A directory can be opened by name but not read as a file, and it gives the same reading as a
  // missing one.
  EXPECT_EQ(readSystemUpdateStatus(dir.path().string()),
            "system_update_status=unavailable\nstatus_file=" + dir.path().string());
}

}  // namespace
}  // namespace qm
