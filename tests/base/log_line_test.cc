// The line as written: a time of its own on a plain standard error, a
// priority and no time when standard error is the journal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <string>

#include "base/log.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

// "2006/01/02 15:04:05 " with any digits.
bool startsWithTimeStamp(const std::string& line) {
  // A zero stands for any digit; every other character must match exactly. Text after the stamp is
  // ignored.
  const std::string form = "0000/00/00 00:00:00 ";
  if (line.size() < form.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold.
    if (form[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != form[i]) return false;
  }
  return true;
}

TEST(LogLine, TimeStampedOrPrioritised) {
  const std::time_t now = std::time(nullptr);
  struct Case {
    LogLevel level;
    // The digit is the syslog priority, 3 for errors up to 6 for information. The newline inside
    // the message must come out as a backslash and an n, so that one message stays one line.
    std::string journalLine;
  } cases[] = {
      {LogLevel::Error, "<3>poll failed: x\\ny\n"},
      {LogLevel::Warning, "<4>poll failed: x\\ny\n"},
      {LogLevel::Notice, "<5>poll failed: x\\ny\n"},
      {LogLevel::Info, "<6>poll failed: x\\ny\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journalLine);
    EXPECT_EQ(logLineText(c.level, "poll failed: x\ny", /*journal=*/true, now), c.journalLine);
    std::string plain = logLineText(c.level, "poll failed: x\ny", /*journal=*/false, now);
    EXPECT_TRUE(startsWithTimeStamp(plain)) << plain;
    // The stamp takes 20 characters: ten for the date, eight for the time and a space after each.
    EXPECT_EQ(plain.substr(20), "poll failed: x\\ny\n");
  }
}

TEST(LogLine, JournalStreamMustNameStandardErrorItself) {
  test::TempDir dir;
  std::string path = dir.write("stream", "").string();
  // The device and inode of a real file stand in for those of standard error, so the matching
  // value is built from the numbers passed to the check.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  struct Case {
    const char* title;
    std::string value;
    // Tells an unset variable, passed as a null pointer, from one that is set but empty.
    bool set;
    bool journal;
  } cases[] = {
      {"names the file", dev + ":" + ino, true, true},
      {"not set", "", false, false},
      {"empty", "", true, false},
      {"another inode (output redirected elsewhere)", dev + ":" + std::to_string(st.st_ino + 1), true, false},
      {"another device", std::to_string(st.st_dev + 1) + ":" + ino, true, false},
      {"no colon", dev + ino, true, false},
      {"trailing text", dev + ":" + ino + "x", true, false},
      {"negative", "-" + dev + ":" + ino, true, false},
      {"missing inode", dev + ":", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(journalStreamNames(c.set ? c.value.c_str() : nullptr, st.st_dev, st.st_ino), c.journal);
  }
}

// The detection looks at the real standard error: pointed at a file that
// JOURNAL_STREAM names, lines get priorities; at another, they keep their time.
TEST(LogLine, DetectionFollowsStandardError) {
  test::TempDir dir;
  std::string path = dir.write("stderr", "").string();
  int file = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(file, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(file, &st), 0);
  const std::string names = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  // Flushed before the descriptor is switched, so that buffered text does not end up in the file.
  std::fflush(stderr);
  // Keeps a second descriptor for the original standard error, the only way back once dup2 has
  // replaced it.
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);

  ::setenv("JOURNAL_STREAM", names.c_str(), 1);
  ::dup2(file, STDERR_FILENO);
  // The answer is stored and not worked out on each call, so detection has to run again after
  // every change to the descriptor or the variable.
  detectJournalStderr();
  // Kept in a variable and checked at the end, when standard error is back in place and a failure
  // message can be seen.
  const bool toFile = logToJournal();
  ::dup2(saved, STDERR_FILENO);
  // The variable still names the file while standard error no longer is that file, so the journal
  // form must be dropped.
  detectJournalStderr();
  const bool toTerminal = logToJournal();
  ::unsetenv("JOURNAL_STREAM");
  // Run once more with the variable gone, so later tests in this process do not inherit a stale
  // answer.
  detectJournalStderr();
  ::close(saved);
  ::close(file);

  EXPECT_TRUE(toFile);
  EXPECT_FALSE(toTerminal);
  EXPECT_FALSE(logToJournal());
}

}  // namespace
}  // namespace qm
