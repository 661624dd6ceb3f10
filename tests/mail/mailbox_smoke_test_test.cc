/*
 * Checks the parts of the delivery check that need no running mail server: building the message,
 * choosing a program from candidate paths and searching a Maildir. The token ties the first and
 * last together, as it is written into the message and is what the search looks for.
 */
#include "mail/mailbox_smoke_test.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qm {
namespace {

// The time is an argument, so the Date line can be compared exactly. The token appears in the
// Message-ID, in a header of its own and in the body.
TEST(MailboxSmokeTest, MessageLinesEndInCrlf) {
  const std::string token = "quillmere-delivery-check-0123456789abcdef0123";
  EXPECT_EQ(smokeTestMessage("info@example.com", "example.com", token, 1767268800),
            "From: quillmere-delivery-check@example.com\r\n"
            "To: info@example.com\r\n"
            "Subject: quillMere mailbox delivery verification\r\n"
            "Date: Thu, 01 Jan 2026 12:00:00 +0000\r\n"
            "Message-ID: <quillmere-delivery-check-0123456789abcdef0123@delivery-check.quillmere.local>\r\n"
            "X-QuillMereCP-Smoke-Test: quillmere-delivery-check-0123456789abcdef0123\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "This is an automated quillMere local mailbox delivery verification.\r\n"
            "quillmere-delivery-check-0123456789abcdef0123\r\n");
}

TEST(MailboxSmokeTest, FirstExecutableCandidate) {
  test::TempDir tmp;
  const std::string plain = tmp.write("plain", "x", 0644).string();
  // 0614 gives execute permission to the group alone. This file is still chosen ahead of the later
  // owner-exec, so one execute bit is enough and the order of candidates decides.
  const std::string groupExec = tmp.write("group-exec", "x", 0614).string();
  const std::string ownerExec = tmp.write("owner-exec", "x", 0744).string();
  std::filesystem::create_directories(tmp.path() / "dir");
  const std::string dir = (tmp.path() / "dir").string();
  const std::string missing = (tmp.path() / "missing").string();

  struct Case {
    std::vector<std::string> candidates;
    std::string want;
  };
  // A directory usually carries execute bits too, but is passed over.
  const Case cases[] = {
      {{missing, plain, groupExec, ownerExec}, groupExec},
      {{dir, ownerExec}, ownerExec},
      {{missing, plain, dir}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(firstExecutablePath(c.candidates), c.want);
}

TEST(MailboxSmokeTest, TokenFoundInNewOrCurOnly) {
  test::TempDir tmp;
  const std::string token = "quillmere-delivery-check-00112233445566778899";
  tmp.write("new/1.host", "unrelated\n");
  tmp.write(".Junk/new/2.host", token);
  tmp.write("tmp/3.host", token);
  // A directory among the messages must not stop the search.
  std::filesystem::create_directories(tmp.path() / "cur/sub.dir");
  auto maildir = ConfinedDir::open(tmp.path().string());
  ASSERT_TRUE(maildir.has_value());
  EXPECT_FALSE(maildirContainsToken(*maildir, token));

  // A link in the inbox is not followed, even to a file holding the token.
  std::filesystem::create_symlink(tmp.path() / "tmp/3.host", tmp.path() / "new/4.host");
  EXPECT_FALSE(maildirContainsToken(*maildir, token));

  // The token straddles the reader's 64 KiB pieces.
  tmp.write("cur/5.host:2,S", std::string(64 * 1024 - 10, 'x') + token + "\r\n");
  // The first piece ends 10 bytes into the 45-byte token, so neither piece holds it whole.
  EXPECT_TRUE(maildirContainsToken(*maildir, token));
  // A timeout of zero still allows one look.
  EXPECT_TRUE(waitForMaildirToken(*maildir, token, std::chrono::seconds(0)));
  EXPECT_FALSE(maildirContainsToken(*maildir, "quillmere-delivery-check-ffffffffffffffffffff"));
}

}  // namespace
}  // namespace qm
