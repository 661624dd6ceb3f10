/*
 * Covers starting a program detached from this process and keeping the agent token out of
 * environments. The detached tests run real programs, collect their results through files in a
 * temporary directory named after this process, and use waitpid to show that no child is left
 * over. The scrub test works on this process's own environment memory instead.
 */
#include "host/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qm {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class StartDetached : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qm-detached-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Waits for a file the started program writes last (renamed into place).
  std::string waitForFile(const fs::path& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
};

TEST_F(StartDetached, LeavesNoChildToReapAndNoToken) {
  setenv("QUILLMERE_AGENT_TOKEN", "detached-token-31", 1);
  fs::path done = dir_ / "env";
  // waitForFile only checks that the file exists, so env writes to another name first. The mv
  // within one directory is a rename, so a half-written listing is never read.
  std::string script = "env > '" + (dir_ / "env.tmp").string() + "' && mv '" + (dir_ / "env.tmp").string() +
                       "' '" + done.string() + "'";
  Status started = startDetached("sh", {"-c", script});
  unsetenv("QUILLMERE_AGENT_TOKEN");
  ASSERT_TRUE(started) << started.error().message();
  // The program is not a child of ours, running or ended: nothing to reap.
  int status = 0;
  errno = 0;
  // With WNOHANG a running child would give 0 and an ended one its pid; only a process with no
  // children gets -1 and ECHILD.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  std::string env = waitForFile(done);
  // A timed-out wait yields an empty string, which would satisfy the token check alone; finding
  // PATH= proves the listing arrived.
  EXPECT_THAT(env, HasSubstr("PATH="));
  EXPECT_THAT(env, Not(HasSubstr("detached-token-31")));
}

// The bytes of the value are cleared where they are, since that memory is
// what /proc/PID/environ shows; other variables stay.
TEST(ScrubTokenFromEnvironment, ClearsTheValueInPlace) {
  setenv("QUILLMERE_AGENT_TOKEN", "scrub-token-77", 1);
  setenv("QM_SCRUB_NEIGHBOUR", "kept", 1);
  const char* value = getenv("QUILLMERE_AGENT_TOKEN");
  scrubTokenFromEnvironment();
  // The pointer was taken before the scrub, so this reads the original 14 bytes of the value.
  EXPECT_EQ(std::string(value, 14), std::string(14, '\0'));
  EXPECT_STREQ(getenv("QUILLMERE_AGENT_TOKEN"), "");
  EXPECT_STREQ(getenv("QM_SCRUB_NEIGHBOUR"), "kept");
  unsetenv("QUILLMERE_AGENT_TOKEN");
  unsetenv("QM_SCRUB_NEIGHBOUR");
}

TEST_F(StartDetached, ReportsAProgramThatCannotStart) {
  fs::path program = dir_ / "broken";
  // The temporary stream closes at the end of this statement; a file still open for writing could
  // not be executed.
  std::ofstream(program) << "#!/nonexistent/interpreter\n";
  fs::permissions(program, fs::perms::owner_all);
  Status started = startDetached(program.string(), {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "fork/exec " + program.string() + ": no such file or directory");
  int status = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);

  Status missing = startDetached("quillmere-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("executable file not found in $PATH"));
}

}  // namespace
}  // namespace qm
