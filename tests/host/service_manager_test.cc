/*
 * Checks the exact command lines sent to systemctl and journalctl and how their answers are read.
 * Scripts in a temporary directory take the place of both programs: each call writes its arguments
 * to one file, which the test then reads back. The answers depend on the verb and the unit name,
 * so a test picks an outcome by naming a unit.
 */
#include "host/service_manager.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/text.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

// A stand-in systemctl and journalctl first on PATH: each records its
// arguments one per line and answers is-active by the unit's name.
class ServiceManagerTest : public ::testing::Test {
 protected:
  ServiceManagerTest() : path_(dir_.path().string()) {
    // printf repeats its format for each argument, so an argument containing spaces still takes
    // one line. The redirection truncates the file, which therefore holds the latest call only.
    const std::string record = "printf '%s\\n' \"$@\" > '" + argsFile().string() + "'\n";
    // A pair not listed falls through to "done" with exit status 0. That is how the unit "unknown"
    // gets a successful answer that is not "active".
    dir_.script("systemctl", record +
                                 "case \"$1 $2\" in\n"
                                 "  'is-active running') echo active; exit 0 ;;\n"
                                 "  'is-active padded') printf '  active \\n\\n'; exit 0 ;;\n"
                                 "  'is-active stopped') echo inactive; exit 3 ;;\n"
                                 "  'is-active activating') echo activating; exit 0 ;;\n"
                                 "  'is-active lying') echo active; exit 1 ;;\n"
                                 "  'restart broken') echo 'Job for broken.service failed.' >&2; exit 1 ;;\n"
                                 "esac\n"
                                 "echo done\n");
    dir_.script("journalctl", record + "echo journal\n");
  }

  std::filesystem::path argsFile() const { return dir_.path() / "args"; }
  std::vector<std::string> recordedArgs() const {
    std::string text = test::readFile(argsFile());
    std::vector<std::string> lines = splitOn(text, '\n');
    // The record ends with a newline, which leaves an empty last piece after splitting; it is not
    // an argument.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  // The order of these two members matters: path_ is built from dir_, so dir_ must be constructed
  // first, and it is destroyed last.
  test::TempDir dir_;
  test::ScopedPath path_;
};

TEST_F(ServiceManagerTest, PassesExactArguments) {
  struct Case {
    const char* name;
    std::function<RunOutput()> call;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"daemon-reload", [] { return systemctlDaemonReload(kLimit); }, {"daemon-reload"}},
      {"enable --now", [] { return systemctlEnableNow(kLimit, "quillmere-site.service"); },
       {"enable", "--now", "quillmere-site.service"}},
      {"enable", [] { return systemctlEnable(kLimit, "app.service"); }, {"enable", "app.service"}},
      {"restart", [] { return systemctlRestart(kLimit, "postfix"); }, {"restart", "postfix"}},
      {"reload", [] { return systemctlReload(kLimit, "nginx"); }, {"reload", "nginx"}},
      {"start", [] { return systemctlStart(kLimit, "updates.service"); }, {"start", "updates.service"}},
      {"status", [] { return systemctlStatus(kLimit, "php8.3-fpm", 50); },
       {"status", "php8.3-fpm", "--no-pager", "-n", "50"}},
      {"journalctl", [] { return journalctlUnit(kLimit, "rspamd", 200); },
       {"-u", "rspamd", "-n", "200", "--no-pager"}},
  };
  for (const auto& c : cases) {
    // Removed before each call, so that a wrapper that runs nothing cannot pass on the arguments
    // of the row before.
    std::filesystem::remove(argsFile());
    RunOutput r = c.call();
    EXPECT_TRUE(r.ok()) << c.name << ": " << (r.error ? r.error->message() : "");
    EXPECT_EQ(recordedArgs(), c.want) << c.name;
  }
}

TEST_F(ServiceManagerTest, StatusAndJournalPassOutputOn) {
  EXPECT_EQ(systemctlStatus(kLimit, "nginx", 20).output, "done");
  EXPECT_EQ(journalctlUnit(kLimit, "nginx", 20).output, "journal");
}

TEST_F(ServiceManagerTest, FailedActionKeepsRunnerErrorAndOutput) {
  RunOutput r = systemctlRestart(kLimit, "broken");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "systemctl restart broken failed: exit status 1");
  EXPECT_EQ(r.output, "Job for broken.service failed.");
}

TEST_F(ServiceManagerTest, IsActiveOnlyForCleanActiveAnswer) {
  struct Case {
    const char* unit;
    bool want;
  };
  // Both the exit status and the word must agree. "lying" prints active but exits with 1,
  // "activating" exits with 0 but prints another word, and "padded" passes because surrounding
  // blanks are trimmed.
  const Case cases[] = {
      {"running", true},      {"padded", true}, {"stopped", false},
      {"activating", false},  {"lying", false}, {"unknown", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemctlIsActive(kLimit, c.unit), c.want) << c.unit;
    EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"is-active", c.unit})) << c.unit;
  }
}

TEST(ServiceManagerMissingTest, NoSystemctlMeansNotActive) {
  test::TempDir dir;
  test::ScopedPath path(dir.path().string());
  // The new directory holds no systemctl. A program that cannot be started reads as not active
  // here, whereas reload reports it as a failed run.
  EXPECT_FALSE(systemctlIsActive(kLimit, "nginx"));
  EXPECT_FALSE(systemctlReload(kLimit, "nginx").ok());
}

}  // namespace
}  // namespace qm
