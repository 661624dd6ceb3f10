/*
 * Runs real programs through the command runner and checks what comes back: the joined output, the
 * wording of errors, and how time limits, signals, input streams and oversized output are handled.
 * Most tests use small shell scripts as the program. Several change state of the whole process,
 * such as environment variables, the working directory or the descriptor limit, and put it back
 * before they end. The last tests cover account commands, which are run again while the account
 * database is locked.
 */
#include "host/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "support/sanitizers.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(Runner, JoinsAndTrimsOutput) {
  struct Case {
    std::string script, output;
  } cases[] = {
      {"printf '  ok  \\n'", "ok"},
      {"printf a; printf b >&2", "a\nb"},
      {"printf 'b\\n' >&2", "b"},
      {"printf '\\n\\n'", ""},
  };
  // Standard output comes first and standard error second, joined by a newline only when both have
  // text: "a" and "b" give "a\nb", while "b" on standard error alone stays "b".
  for (const auto& c : cases) {
    RunOutput r = runCommand(10s, "sh", {"-c", c.script});
    EXPECT_TRUE(r.ok()) << c.script;
    EXPECT_EQ(r.output, c.output) << c.script;
  }
}

TEST(Runner, NonZeroExitKeepsOutputAndNamesTheCommand) {
  RunOutput r = runCommand(10s, "sh", {"-c", "echo partial; exit 2"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.output, "partial");
  EXPECT_EQ(r.error->message(), "sh -c echo partial; exit 2 failed: exit status 2");
  // The outer message carries the command line; the cause keeps the bare status for callers that
  // want only that.
  ASSERT_NE(r.error->cause(), nullptr);
  EXPECT_EQ(r.error->cause()->message(), "exit status 2");
}

TEST(Runner, EmptyArgumentListLeavesTwoSpaces) {
  RunOutput r = runCommand(10s, "false", {});
  ASSERT_FALSE(r.ok());
  // The joined arguments are empty, but the spaces on both sides of them remain.
  EXPECT_EQ(r.error->message(), "false  failed: exit status 1");
}

TEST(Runner, SignalIsNamed) {
  // $$ is the shell's own pid, so the program that the runner waits for is the one that dies by
  // the signal.
  RunOutput r = runCommand(10s, "sh", {"-c", "kill -TERM $$"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "sh -c kill -TERM $$ failed: signal: terminated");
}

TEST(Runner, TimeLimitKillsTheWholeGroup) {
  // The background sleep keeps the pipes open; it must not hold the runner.
  // The limit leaves the shell ample time to print even on a busy machine.
  RunOutput r = runCommand(3s, "sh", {"-c", "echo started; sleep 600 & sleep 600"});
  ASSERT_FALSE(r.ok());
  // A timeout names the program alone, without its arguments, and the output gathered up to then
  // is kept.
  EXPECT_EQ(r.error->message(), "sh timed out");
  EXPECT_EQ(r.output, "started");
}

TEST(Runner, PollFailureEndsTheGroupAndFails) {
#ifdef QM_UNDER_ASAN
  GTEST_SKIP() << "the sanitizers' runtime needs the descriptors this test takes away";
#endif
  // poll() refuses more descriptors than RLIMIT_NOFILE allows (EINVAL); the
  // input reader lowers the limit once the program runs. Left alone, the
  // program would run for half a minute and end well.
  struct rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  bool lowered = false;
  InputReader reader = [&](std::span<char> buf) -> Result<std::size_t> {
    if (!lowered) {
      struct rlimit one = saved;
      // Only the soft limit is lowered. Raising it again up to the unchanged hard limit needs no
      // privilege.
      one.rlim_cur = 1;
      lowered = setrlimit(RLIMIT_NOFILE, &one) == 0;
    }
    // The reader never reports the end of its input, so the run cannot finish that way while the
    // limit is lowered.
    buf[0] = 'x';
    return std::size_t{1};
  };
  RunOutput r = runCommandWithReader(600s, reader, "sh", {"-c", "sleep 30 & sleep 30"});
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // later tests with one descriptor.
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(lowered);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "sh -c sleep 30 & sleep 30 failed: poll: invalid argument");
}

TEST(Runner, ChildrenNeverSeeTheAgentToken) {
  setenv("QUILLMERE_AGENT_TOKEN", "runner-test-token-77", 1);
  // This name begins with the token's name, so it shows that the whole name is matched and not
  // just a prefix.
  setenv("QUILLMERE_AGENT_TOKEN_NOTE", "kept", 1);
  RunOutput r = runCommand(10s, "env", {});
  unsetenv("QUILLMERE_AGENT_TOKEN");
  unsetenv("QUILLMERE_AGENT_TOKEN_NOTE");
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(r.output, Not(HasSubstr("runner-test-token-77")));
  // The equals sign is needed here: without it the text would also match the neighbouring variable
  // that is kept.
  EXPECT_THAT(r.output, Not(HasSubstr("QUILLMERE_AGENT_TOKEN=")));
  EXPECT_THAT(r.output, HasSubstr("QUILLMERE_AGENT_TOKEN_NOTE=kept"));
  EXPECT_THAT(r.output, HasSubstr("PATH="));
}

TEST(Runner, MissingProgram) {
  EXPECT_FALSE(binaryExists("quillmere-no-such-program"));
  RunOutput r = runCommand(10s, "quillmere-no-such-program", {"x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(),
            "quillmere-no-such-program x failed: exec: \"quillmere-no-such-program\": executable file "
            "not found in $PATH");
}

TEST(Runner, BinaryExistsLookupRules) {
  EXPECT_TRUE(binaryExists("sh"));
  EXPECT_TRUE(binaryExists("/bin/sh"));
  EXPECT_FALSE(binaryExists("/etc/passwd"));  // not executable
  EXPECT_FALSE(binaryExists("/usr"));         // a directory
  // A program only reachable through a relative PATH entry does not count.
  auto dir = std::filesystem::temp_directory_path() / ("qm-rel-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "qm-relative-tool") << "#!/bin/sh\n";
  std::filesystem::permissions(dir / "bin" / "qm-relative-tool", std::filesystem::perms::owner_all);
  auto oldCwd = std::filesystem::current_path();
  std::string oldPath = std::getenv("PATH");
  // From this directory the entry "bin" does lead to the tool, so the refusal below is due to the
  // entry being relative.
  std::filesystem::current_path(dir);
  setenv("PATH", ("bin:" + oldPath).c_str(), 1);
  EXPECT_FALSE(binaryExists("qm-relative-tool"));
  setenv("PATH", ((dir / "bin").string() + ":" + oldPath).c_str(), 1);
  EXPECT_TRUE(binaryExists("qm-relative-tool"));
  // The old PATH and working directory come back before the directory is removed, so the process
  // is not left standing in a deleted one.
  setenv("PATH", oldPath.c_str(), 1);
  std::filesystem::current_path(oldCwd);
  std::filesystem::remove_all(dir);
}

TEST(Runner, StandardInputFromTextAndStream) {
  // No shell is involved, so quotes and the dollar sign arrive unchanged. The final newline is
  // missing from the result because output is trimmed.
  RunOutput r = runCommandWithInput(10s, "secret-'\"$pw\n", "cat", {});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "secret-'\"$pw");

  // Empty standard input by default: cat ends at once.
  EXPECT_EQ(runCommand(10s, "cat", {}).output, "");

  // A stream larger than a pipe buffer, counted by the program.
  std::size_t left = 3 * 1024 * 1024;
  // Once nothing is left the reader returns 0, which ends the input; wc prints its count only
  // after that.
  InputReader reader = [&](std::span<char> buf) -> Result<std::size_t> {
    std::size_t n = std::min(left, buf.size());
    std::fill_n(buf.begin(), n, 'z');
    left -= n;
    return n;
  };
  r = runCommandWithReader(10s, reader, "wc", {"-c"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, std::to_string(3 * 1024 * 1024));
}

TEST(Runner, StreamErrorFailsTheRun) {
  InputReader reader = [](std::span<char>) -> Result<std::size_t> { return fail("read archive: broken"); };
  RunOutput r = runCommandWithReader(10s, reader, "cat", {});
  ASSERT_FALSE(r.ok());
  // The reader's own error is reported, even though cat by itself would have ended well.
  EXPECT_EQ(r.error->message(), "cat  failed: read archive: broken");
}

TEST(Runner, ProgramThatStopsReadingInputIsNotAnError) {
  // One MiB is more than a pipe holds by default, so part of the input is still unwritten when the
  // program exits without reading.
  std::string input(1 << 20, 'a');
  RunOutput r = runCommandWithInput(10s, input, "true", {});
  EXPECT_TRUE(r.ok());
}

TEST(Runner, LongOutputIsCutAndMemoryStaysBounded) {
  // 256 MiB of output: the result is the first bytes and the marker, and the
  // process does not grow by anything like the output's size.
  struct rusage before{};
  getrusage(RUSAGE_SELF, &before);
  RunOutput r = runCommand(60s, "sh", {"-c", "head -c 268435456 /dev/zero | tr '\\0' 'y'"});
  struct rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, std::string(kOutputLimit, 'y') + "\n[TRUNCATED]");
  // ru_maxrss is a peak in KiB on Linux, so the bound is 32 MiB, an eighth of what the command
  // prints.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "peak resident memory grew (KiB)";
}

TEST(Runner, AccountLockTextsAnyCase) {
  Error err("useradd x failed: exit status 1");
  // This error text mentions no lock, so the match must come from the output; further down the
  // output is empty and the error alone must match.
  EXPECT_TRUE(isAccountDatabaseLockError("useradd: Cannot lock /etc/passwd; try again later.", &err));
  EXPECT_FALSE(isAccountDatabaseLockError("", nullptr));
  EXPECT_TRUE(isAccountDatabaseLockError("UNABLE TO LOCK PASSWORD FILE", nullptr));
  Error lockInError("groupadd: cannot lock /etc/group");
  EXPECT_TRUE(isAccountDatabaseLockError("", &lockInError));
  EXPECT_FALSE(isAccountDatabaseLockError("useradd: user 'x' already exists", &err));
}

TEST(Runner, AccountCommandRetriesWhileLocked) {
  auto dir = std::filesystem::temp_directory_path() / ("qm-lock-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string counter = (dir / "count").string();
  // Locked on the first two attempts, then succeeds.
  std::string script = "n=$(cat " + counter + " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + counter +
                       "; if [ $n -lt 3 ]; then echo 'useradd: cannot lock /etc/passwd; try again later.' >&2;"
                       " exit 10; fi; echo done";
  RunOutput r = runAccountCommand(10s, "sh", {"-c", script});
  EXPECT_TRUE(r.ok());
  // Only the last attempt's output is returned, without the lock messages of the earlier ones.
  EXPECT_EQ(r.output, "done");
  std::ifstream in(counter);
  int attempts = 0;
  in >> attempts;
  EXPECT_EQ(attempts, 3);

  // Any other failure comes back after one attempt.
  std::filesystem::remove(counter);
  std::string other = "n=$(cat " + counter + " 2>/dev/null || echo 0); echo $((n+1)) > " + counter +
                      "; echo 'no such user' >&2; exit 6";
  r = runAccountCommandWithInput(10s, "x:y", "sh", {"-c", other});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.output, "no such user");
  std::ifstream in2(counter);
  in2 >> attempts;
  EXPECT_EQ(attempts, 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm
