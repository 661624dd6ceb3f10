/*
 * Checks the parsers for Postfix queue listings and log text, and the daily spam report built on
 * them. spamCheckReport takes its data as SpamCheckInputs, so no mail tools run: the helpers below
 * make up listings, log lines and service states. A report without findings comes back as a value
 * with the summary line; otherwise the same summary and the findings come back as the error
 * message. The report tests therefore compare whole texts, which fixes wording and order too.
 */
#include "mail/mail_queue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qm {
namespace {

// A valid ID has 5 to 32 hexadecimal characters once the blanks around it are trimmed. Blanks or
// line breaks inside are refused, as are "ALL" and anything shaped like an option.
TEST(MailQueue, QueueIDRule) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"3F2A1B9C0D", true},
      {" 3f2a1b9c0d ", true},  // trimmed and compared upper-cased
      {"ABCDE", true},
      {std::string(32, 'A'), true},
      {"ABCD", false},  // four characters
      {"G1234567", false},
      {std::string(33, 'A'), false},
      {"", false},
      {"-d ALL", false},
      {"ALL", false},
      {"ABCDE;rm", false},
      {"ABCDE FGHIJ", false},
      {"ABCDE\nABCDE", false},
      {"4Zy1p63hG6z2qL", false},  // long queue IDs use a wider alphabet
  };
  // Quotes around the ID make leading blanks and the empty string visible in a failure message.
  for (const Case& c : cases) EXPECT_EQ(validPostfixQueueID(c.id), c.valid) << '"' << c.id << '"';
}

TEST(MailQueue, CountListing) {
  struct Case {
    std::string name;
    std::string listing;
    int queued, deferred;
  };
  // An entry is a line starting with an upper-case ID of at least five characters, followed by a
  // size. Deferred is a tally of marks, not of messages: in "reason line" one entry with "!" and
  // its timeout reason give 2. Not each reason in parentheses adds to it, as the "postqueue
  // layout" listing has one "!" and two reasons and still gives 2.
  const Case cases[] = {
      {"active and held",
       "A1B2C3D4E5* 1234 Mon Jan  5 10:00:00 a@example.com\n"
       "B2C3D4E5F6! 900 Mon Jan  5 10:01:00 b@example.com",
       2, 1},
      {"reason line",
       "A1B2C3D4E5* 1234 Mon Jan  5 10:00:00 a@example.com\n"
       "B2C3D4E5F6! 900 Mon Jan  5 10:01:00 b@example.com\n"
       "(conversation with the remote host timed out)",
       2, 2},
      {"lower-case ID is not an entry", "a1b2c3d4e5  1234 Mon Jan  5 10:00:00 a@example.com", 0, 0},
      {"postqueue layout",
       "-Queue ID-  --Size-- ----Arrival Time---- -Sender/Recipient-------\n"
       "AD78112E!       261 Tue Dec 15 11:23:18  info@example.com\n"
       "(Host or domain name not found. Name service error for name=nowhere.invalid type=MX)\n"
       "                                         user@nowhere.invalid\n"
       "\n"
       "7A64E13D       300 Tue Dec 15 11:24:00  info@example.com\n"
       "(delivery temporarily deferred: Conversation with mx.example.net timed out)\n"
       "\n"
       "-- 1 Kbytes in 2 Requests.",
       2, 2},
      {"four hex characters", "ABCD  100 Tue Dec 15 11:23:18  x@example.com", 0, 0},
      {"no size", "ABCDE   Tue Dec 15 11:23:18  x@example.com", 0, 0},
      {"empty queue", "Mail queue is empty", 0, 0},
      {"nothing", "", 0, 0},
  };
  for (const Case& c : cases) {
    PostfixQueueCounts counts = countPostfixQueue(c.listing);
    EXPECT_EQ(counts.queued, c.queued) << c.name;
    EXPECT_EQ(counts.deferred, c.deferred) << c.name;
  }
}

TEST(MailQueue, CountPostfixLog) {
  struct Case {
    std::string name;
    std::string log;
    int sasl, rejects;
  };
  // At most one word, hyphens included, may stand between "SASL" and "authentication failed". Both
  // counters ignore case and count occurrences, not lines: the rejects case gets 1 + 1 from its
  // first two lines and 2 from "reject:reject:", while "rejected:" adds nothing.
  const Case cases[] = {
      {"mechanism named",
       "Dec 16 03:00:01 mx postfix/smtpd[1]: warning: unknown[192.0.2.1]: SASL PLAIN authentication failed: "
       "\nDec 16 03:00:02 mx postfix/smtpd[1]: warning: unknown[192.0.2.1]: SASL LOGIN authentication failed: "
       "UGFzc3dvcmQ6",
       2, 0},
      {"bare and odd case", "sasl authentication failed\nSaSl Authentication FAILED", 2, 0},
      {"hyphenated mechanisms", "SASL CRAM-MD5 authentication failed\nSASL SCRAM-SHA-256 authentication failed",
       2, 0},
      {"two words between do not count", "SASL LOGIN PLAIN authentication failed", 0, 0},
      {"other sasl lines", "SASL authentication succeeded\nsasl_method=PLAIN, sasl_username=a@example.com", 0, 0},
      {"several on one line", "SASL PLAIN authentication failed SASL LOGIN authentication failed", 2, 0},
      {"rejects",
       "NOQUEUE: reject: RCPT from unknown[192.0.2.1]: 554 5.7.1 Relay access denied\n"
       "NOQUEUE: REJECT: RCPT from x\nrejected: no\nreject:reject:",
       0, 4},
      {"nothing", "-- No entries --", 0, 0},
  };
  for (const Case& c : cases) {
    PostfixLogCounts counts = countPostfixLog(c.log);
    EXPECT_EQ(counts.saslFailures, c.sasl) << c.name;
    EXPECT_EQ(counts.rejects, c.rejects) << c.name;
  }
}

// The word printed and the failure are set separately, so a test can pair "active" with a failed
// check or another word with a successful one.
RunOutput unitState(std::string word, bool ok) {
  RunOutput out{.output = std::move(word)};
  if (!ok) out.error = Error("systemctl is-active x failed: exit status 3");
  return out;
}

std::string repeatLines(int count, std::string_view line) {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::string(line) + "\n";
  return text;
}

// Builds a listing that countPostfixQueue reads back as exactly these two numbers. The first
// deferred entries carry "!", and no reason lines are added that could raise the tally. deferred
// must not exceed queued, since there are only queued entries to mark; that is why the deferred
// threshold is tested with 26 of 26.
std::string queueOf(int queued, int deferred) {
  std::string listing;
  for (int i = 0; i < queued; ++i) {
    char id[16];
    // Eight upper-case hex digits, from 000A0000 upwards, satisfy the parser's rule for IDs and
    // differ for each entry.
    std::snprintf(id, sizeof id, "%08X", 0xA0000 + i);
    listing += std::string(id) + (i < deferred ? "!" : "") + "  900 Tue Dec 15 11:23:18  x@example.com\n";
  }
  return listing;
}

// The baseline with no findings; tests change single inputs of it, so a finding can be traced to
// that change.
SpamCheckInputs healthy() {
  return {.queue = std::string("Mail queue is empty"),
          .rspamd = unitState("active", true),
          .clamav = unitState("active", true),
          .postfixLog = ""};
}

TEST(MailSpamCheck, Thresholds) {
  struct Case {
    std::string name;
    int queued, deferred, sasl, rejects;
    std::string findings;  // empty: none
  };
  // Limits are exclusive: 100 queued, 25 deferred, 20 SASL failures and 200 rejects still pass,
  // and one more of any gives a finding. Findings keep a fixed order, whatever their number.
  const Case cases[] = {
      {"at the thresholds", 100, 25, 20, 200, ""},
      {"queue above", 101, 25, 0, 0, "- mail queue has 101 messages, above safe threshold 100"},
      {"deferred above", 26, 26, 0, 0, "- mail queue has 26 deferred messages, above safe threshold 25"},
      {"sasl above", 0, 0, 21, 0, "- Postfix logged 21 SASL authentication failures in the last 24 hours"},
      {"rejects above", 0, 0, 0, 201, "- Postfix logged 201 rejected mail attempts in the last 24 hours"},
      {"all above, in order", 101, 26, 21, 201,
       "- mail queue has 101 messages, above safe threshold 100\n"
       "- mail queue has 26 deferred messages, above safe threshold 25\n"
       "- Postfix logged 21 SASL authentication failures in the last 24 hours\n"
       "- Postfix logged 201 rejected mail attempts in the last 24 hours"},
  };
  for (const Case& c : cases) {
    SpamCheckInputs in = healthy();
    in.queue = queueOf(c.queued, c.deferred);
    // Each line feeds one counter only: the first holds no "reject:" and the second no "SASL", so
    // the counts can be set independently.
    in.postfixLog = repeatLines(c.sasl, "warning: unknown[192.0.2.1]: SASL LOGIN authentication failed: x") +
                    repeatLines(c.rejects, "NOQUEUE: reject: RCPT from unknown[192.0.2.1]: 554 5.7.1");
    const std::string summary = "daily anti-spam check: queue=" + std::to_string(c.queued) +
                                " deferred=" + std::to_string(c.deferred) +
                                " sasl_auth_failures=" + std::to_string(c.sasl) +
                                " rejects=" + std::to_string(c.rejects) + " rspamd=active clamav=active";
    Result<std::string> report = spamCheckReport(in);
    if (c.findings.empty()) {
      ASSERT_TRUE(report.has_value()) << c.name << ": " << report.error().message();
      EXPECT_EQ(*report, summary) << c.name;
    } else {
      ASSERT_FALSE(report.has_value()) << c.name;
      EXPECT_EQ(report.error().message(), summary + "\nfindings:\n" + c.findings) << c.name;
    }
  }
}

TEST(MailSpamCheck, ServicesAndQueueFailure) {
  struct Case {
    std::string name;
    SpamCheckInputs in;
    std::string error;  // empty: succeeds with the healthy summary
  };
  const std::string base = "daily anti-spam check: queue=0 deferred=0 sasl_auth_failures=0 rejects=0";
  // Starts from a fresh healthy() each time, so changes made for one case do not leak into the
  // next.
  auto with = [](auto change) {
    SpamCheckInputs in = healthy();
    change(in);
    return in;
  };
  // A service counts as active only if it printed "active" and its check succeeded; "active" with
  // an error and "activating" without one both give a finding. The summary shows the printed word,
  // trimmed of line breaks.
  const Case cases[] = {
      {"healthy", healthy(), ""},
      {"rspamd inactive", with([](SpamCheckInputs& in) { in.rspamd = unitState("inactive", false); }),
       base + " rspamd=inactive clamav=active\nfindings:\n"
              "- Rspamd is not active; outbound spam filtering may be unavailable"},
      {"rspamd says active but the check failed",
       with([](SpamCheckInputs& in) { in.rspamd = unitState("active", false); }),
       base + " rspamd=active clamav=active\nfindings:\n"
              "- Rspamd is not active; outbound spam filtering may be unavailable"},
      {"clamav inactive", with([](SpamCheckInputs& in) { in.clamav = unitState("\ninactive\n", false); }),
       base + " rspamd=active clamav=inactive\nfindings:\n"
              "- ClamAV daemon is not active; malware attachment scanning may be unavailable"},
      {"rspamd activating exits 0", with([](SpamCheckInputs& in) { in.rspamd = unitState("activating", true); }),
       base + " rspamd=activating clamav=active\nfindings:\n"
              "- Rspamd is not active; outbound spam filtering may be unavailable"},
      {"queue unreadable", with([](SpamCheckInputs& in) {
         // An unreadable queue does not stop the report. Its counts show as 0 in the summary, and
         // the failure text becomes the first finding, ahead of those for the services.
         in.queue = fail("postqueue -p failed: exit status 69; mailq failed: exit status 69");
         in.rspamd = unitState("failed", false);
         in.clamav = unitState("inactive", false);
       }),
       base + " rspamd=failed clamav=inactive\nfindings:\n"
              "- Postfix queue could not be inspected after automatic retry: postqueue -p failed: exit status 69; "
              "mailq failed: exit status 69\n"
              "- Rspamd is not active; outbound spam filtering may be unavailable\n"
              "- ClamAV daemon is not active; malware attachment scanning may be unavailable"},
  };
  for (const Case& c : cases) {
    // An error is returned for findings and for an unreadable queue alike, so the cases tell them
    // apart by the text.
    Result<std::string> report = spamCheckReport(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(report.has_value()) << c.name << ": " << report.error().message();
      EXPECT_EQ(*report, base + " rspamd=active clamav=active") << c.name;
    } else {
      ASSERT_FALSE(report.has_value()) << c.name;
      EXPECT_EQ(report.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace qm
