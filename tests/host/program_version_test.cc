/*
 * Checks how a version is parsed out of program output, how versions compare, and what a program
 * that is not installed yields.
 */
#include "host/program_version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qm {
namespace {

TEST(ProgramVersion, ReadsWhatProgramsPrint) {
  struct Row {
    std::string text;
    std::string marker;
    std::optional<ProgramVersion> want;
  };
  const Row rows[] = {
      {"nginx version: nginx/1.22.1", "nginx/", ProgramVersion{1, 22, 1}},
      {"nginx version: nginx/1.26.3\n", "nginx/", ProgramVersion{1, 26, 3}},
      {"2.3.19.1 (9b53102964)", "", ProgramVersion{2, 3, 19}},
      {"2.4.1-4 (7d8c0e5759)", "", ProgramVersion{2, 4, 1}},
      {"mariadb from 11.8.3-MariaDB, client 15.2", "from ", ProgramVersion{11, 8, 3}},
      {"version 8", "", std::nullopt},
      {"nginx version: openresty/1.25.3.1", "nginx/", std::nullopt},
      {"", "", std::nullopt},
      {"9999999.1", "", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parseProgramVersion(row.text, row.marker), row.want) << row.text;
  }
}

TEST(ProgramVersion, OrdersByEachNumber) {
  // The first two numbers decide before the third is looked at: 22 is below 25 although the third
  // numbers are equal.
  EXPECT_LT((ProgramVersion{1, 22, 1}), (ProgramVersion{1, 25, 1}));
  EXPECT_LT((ProgramVersion{1, 25, 0}), (ProgramVersion{1, 25, 1}));
  EXPECT_GE((ProgramVersion{2, 4, 0}), (ProgramVersion{2, 4, 0}));
}

TEST(ProgramVersion, AProgramThatIsNotInstalledHasNone) {
  EXPECT_EQ(installedProgramVersion("quillmere-no-such-program", {"--version"}), std::nullopt);
}

}  // namespace
}  // namespace qm
