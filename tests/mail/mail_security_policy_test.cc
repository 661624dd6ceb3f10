#include "mail/mail_security_policy.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/text.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

// A std::string, so that expected lines can be built by adding it to a literal.
const std::string kReason(kDefaultSuspensionReason);

// A limit that is absent, null, zero or negative takes its default of 60, 500 or 50 without
// disturbing the others: 1, 1 and -1 decode to 1, 1 and 50. Blank text and a JSON null count as an
// empty policy, and unknown keys are ignored.
TEST(MailSecurityPolicy, Decode) {
  struct Case {
    std::string value;
    std::int64_t hourly, daily, newMailbox;
    // Number of entries as decoded, before their contents are judged: a null in the array still
    // makes an entry, so the row with two objects and a null expects 3.
    std::size_t senders;
  };
  const Case cases[] = {
      {"", 60, 500, 50, 0},
      {" \n\t ", 60, 500, 50, 0},
      {"{}", 60, 500, 50, 0},
      {"null", 60, 500, 50, 0},
      {R"({"mailboxHourlyLimit":0,"domainDailyLimit":-5})", 60, 500, 50, 0},
      {R"({"mailboxHourlyLimit":1,"domainDailyLimit":1,"newMailboxDailyLimit":-1})", 1, 1, 50, 0},
      {R"({"mailboxHourlyLimit":75,"domainDailyLimit":900,"newMailboxDailyLimit":20,"unknown":[1,{}]})", 75, 900, 20,
       0},
      {R"({"suspendedSenders":[{"domain":"example.com"},{"mailbox":"a@example.com","reason":"r","x":1},null]})", 60,
       500, 50, 3},
      {R"({"suspendedSenders":null,"mailboxHourlyLimit":null})", 60, 500, 50, 0},
  };
  for (const Case& c : cases) {
    auto policy = parseMailSecurityPolicy(c.value);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(policy.has_value()) << c.value << ": " << policy.error().message();
    EXPECT_EQ(policy->mailboxHourlyLimit, c.hourly) << c.value;
    EXPECT_EQ(policy->domainDailyLimit, c.daily) << c.value;
    EXPECT_EQ(policy->newMailboxDailyLimit, c.newMailbox) << c.value;
    EXPECT_EQ(policy->suspendedSenders.size(), c.senders) << c.value;
  }

  // Not JSON, trailing text, and values of the wrong type all fail the document.
  struct Bad {
    std::string value;
    // Text expected after the common prefix; empty where the exact wording is left open.
    std::string message;
  };
  const Bad bad[] = {
      {"not json", ""},
      {"{} trailing", ""},
      {"[]", "cannot read array as object"},
      {R"({"mailboxHourlyLimit":"60"})", "cannot read string as integer for key \"mailboxHourlyLimit\""},
      {R"({"domainDailyLimit":1.5})", "cannot read number 1.5 as integer for key \"domainDailyLimit\""},
      {R"({"suspendedSenders":{}})", "cannot read object as array of senders for key \"suspendedSenders\""},
      {R"({"suspendedSenders":["spam@example.com"]})", "cannot read string as object"},
      {R"({"suspendedSenders":[{"mailbox":5}]})", "cannot read number 5 as string for key \"mailbox\""},
  };
  for (const Bad& b : bad) {
    auto policy = parseMailSecurityPolicy(b.value);
    ASSERT_FALSE(policy.has_value()) << b.value;
    const std::string& message = policy.error().message();
    EXPECT_TRUE(message.starts_with("parse mail security policy: ")) << message;
    // Some detail has to follow the prefix even in the rows that do not fix its wording.
    EXPECT_GT(message.size(), std::string("parse mail security policy: ").size()) << message;
    if (!b.message.empty()) {
      EXPECT_EQ(message, "parse mail security policy: " + b.message);
    }
  }
}

// A domain gives two lines, one with a leading @ and one bare, while a mailbox gives a single
// line. Both are trimmed and lowercased first, and a domain given as a URL is cut down to its
// host.
TEST(MailSecurityPolicy, SenderLines) {
  struct Case {
    std::string name;
    std::vector<MailPolicySender> senders;
    std::vector<std::string> lines;
  };
  // A mailbox, once set, decides alone: the entry with valid.example and a malformed mailbox gives
  // no line at all instead of falling back to its domain. Line breaks in a reason become spaces
  // because each entry has to stay on one line of the table. The sort compares whole lines by byte
  // value, with 0 before @ before the letters, so the two lines of one domain can end up apart.
  const Case cases[] = {
      {"none", {}, {}},
      {"domain in any case",
       {{.domain = "Example.COM"}},
       {"@example.com REJECT " + kReason, "example.com REJECT " + kReason}},
      {"domain as a url", {{.domain = " https://Example.org/path "}},
       {"@example.org REJECT " + kReason, "example.org REJECT " + kReason}},
      {"mailbox wins over domain",
       {{.domain = "example.net", .mailbox = " Spam@Example.com ", .reason = "x"}},
       {"spam@example.com REJECT x"}},
      {"invalid entries skipped",
       {{.mailbox = "not-an-address"},
        {.domain = "example"},
        {.domain = "exa mple.com"},
        {},
        {.domain = "example.com:25"},
        {.domain = "valid.example", .mailbox = "a@b@example.com"}},
       {}},
      {"reason with line breaks",
       {{.domain = "example.com", .reason = " Paused\nfor review\r\n"}},
       {"@example.com REJECT Paused for review", "example.com REJECT Paused for review"}},
      {"carriage return and line feed each become a space",
       {{.mailbox = "a@example.com", .reason = "a\r\nb"}},
       {"a@example.com REJECT a  b"}},
      {"blank reason takes the default", {{.mailbox = "a@example.com", .reason = " \n "}},
       {"a@example.com REJECT " + kReason}},
      {"sorted by bytes",
       {{.mailbox = "zed@example.com", .reason = "r"},
        {.domain = "b.example", .reason = "r"},
        {.mailbox = "0ne@example.com", .reason = "r"},
        {.domain = "a.example", .reason = "r"}},
       {"0ne@example.com REJECT r", "@a.example REJECT r", "@b.example REJECT r", "a.example REJECT r",
        "b.example REJECT r", "zed@example.com REJECT r"}},
  };
  for (const Case& c : cases) {
    MailSecurityPolicy policy;
    policy.suspendedSenders = c.senders;
    EXPECT_EQ(senderAccessLines(policy), c.lines) << c.name;
  }
  // No lines still give a single newline, not an empty text; otherwise each line gets its own
  // newline.
  EXPECT_EQ(senderAccessText({}), "\n");
  EXPECT_EQ(senderAccessText({"a REJECT x", "b REJECT y"}), "a REJECT x\nb REJECT y\n");
}

// The recipient rate is twice the message rate, so 75 gives 150. The lists are compared as ordered
// vectors, because the order of the settings is also the order in which postconf is run.
TEST(MailSecurityPolicy, PostfixSettings) {
  MailSecurityPolicy policy;
  policy.mailboxHourlyLimit = 75;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"smtpd_relay_restrictions", "permit_mynetworks permit_sasl_authenticated defer_unauth_destination"},
      {"smtpd_sender_restrictions",
       "reject_non_fqdn_sender reject_unknown_sender_domain check_sender_access "
       "hash:/etc/quillmere/postfix-sender-access permit"},
      {"smtpd_client_message_rate_limit", "75"},
      {"smtpd_client_recipient_rate_limit", "150"},
      {"smtpd_client_connection_rate_limit", "30"},
      {"anvil_rate_time_unit", "60s"},
      {"smtpd_recipient_limit", "50"},
      {"default_destination_concurrency_limit", "10"},
      {"default_destination_rate_delay", "1s"},
      {"smtp_destination_concurrency_limit", "5"},
      {"smtp_destination_rate_delay", "1s"},
      {"smtpd_milters", "inet:127.0.0.1:11332"},
      {"non_smtpd_milters", "inet:127.0.0.1:11332"},
      {"milter_protocol", "6"},
      {"milter_default_action", "tempfail"},
  };
  // The path argument appears behind hash: in smtpd_sender_restrictions. Postfix then looks up the
  // compiled .db beside that file, which is why the table has to go through postmap.
  EXPECT_EQ(postfixPolicySettings(policy, MailPolicyPaths{}.senderAccess()), expected);

  // Twice the largest limit is still written exactly.
  policy.mailboxHourlyLimit = 9223372036854775807;
  // Index 3 is the recipient rate. Twice 9223372036854775807 does not fit a signed 64-bit integer
  // but does fit an unsigned one, whose maximum is 18446744073709551615, so the doubling has to be
  // done unsigned or wider.
  EXPECT_EQ(postfixPolicySettings(policy, "/x")[3].second, "18446744073709551614");
}

// The capability with every program it runs replaced by a stand-in that
// records its arguments; a program named in failing exits 1.
class PolicyApply : public ::testing::Test {
 protected:
  // Directories are only named here, not created, so the capability has to make them itself and a
  // test can still prepare them with attributes of its own.
  void SetUp() override {
    paths_.maps.dir = (tmp_.path() / "etc/quillmere").string();
    paths_.rspamdLocalDir = (tmp_.path() / "etc/rspamd/local.d").string();
    // With no group named, the write does not have to change the file's group, which would need
    // root. The test of the group sets this field again.
    paths_.senderAccessGroup.clear();
  }

  void standIns(const std::vector<std::string>& present, const std::vector<std::string>& failing = {}) {
    for (const std::string& name : present) {
      bool fails = std::find(failing.begin(), failing.end(), name) != failing.end();
      // $* joins the arguments with spaces, so the log does not show where one argument ends and
      // the next begins. Passing the text through %s keeps percent signs and backslashes in it
      // literal.
      bin_.script(name, "printf '%s\\n' \"" + name + " $*\" >> " + log() + "\n" +
                            (fails ? "echo " + name + " complains >&2\nexit 1\n" : "exit 0\n"));
    }
  }
  void allStandIns(const std::vector<std::string>& failing = {}) {
    standIns({"chown", "chmod", "postmap", "postconf", "postfix", "rspamadm", "systemctl"}, failing);
  }

  // path has to outlive the call below, since the programs are looked up while the capability
  // runs.
  Result<std::string> apply(const std::string& value) {
    test::ScopedPath path(bin_.path().string());
    CapabilityPayload payload;
    payload.value = value;
    return mailSecurityPolicyApply(payload, paths_);
  }

  // Lies under tmp_ and not beside the scripts, so emptying bin_ leaves the log alone and has to
  // be paired with removing the log.
  std::string log() const { return (tmp_.path() / "exec.log").string(); }
  std::vector<std::string> ran() const { return splitLines(test::readFile(log())); }
  // Drops empty pieces, because the newline at the end of a text would otherwise add an empty last
  // line.
  static std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : splitOn(text, '\n')) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  // Arguments of the postconf calls in call order, with the nine characters of the program name
  // and its space cut off.
  std::vector<std::string> postconfArgs() const {
    std::vector<std::string> out;
    for (const std::string& line : ran()) {
      if (line.starts_with("postconf ")) out.push_back(line.substr(9));
    }
    return out;
  }

  test::TempDir tmp_;
  test::TempDir bin_;
  MailPolicyPaths paths_;
};

// The order matters as much as the calls. The sender table is compiled before Postfix is told to
// use it, the Rspamd configuration is tested before Rspamd reloads it, and postfix check passes
// before Postfix and Dovecot are reloaded.
TEST_F(PolicyApply, WritesFilesRunsProgramsInOrder) {
  allStandIns();
  auto out = apply(R"({"mailboxHourlyLimit":75,"domainDailyLimit":900,"suspendedSenders":[)"
                   R"({"domain":"Example.COM","reason":"Paused\nfor review"},{"mailbox":"Spam@Example.net"},)"
                   R"({"mailbox":"not-an-address"}]})");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The count is that of the decoded entries: the malformed third sender is included in 3 although
  // it adds no line to the table.
  EXPECT_EQ(*out,
            "Applied quillMere mail reputation policy: hourly client limit=75, domain daily limit=900, "
            "suspended senders=3, Rspamd outbound filtering required");

  const std::string access = paths_.senderAccess();
  EXPECT_EQ(test::readFile(access), "@example.com REJECT Paused for review\nexample.com REJECT Paused for review\n"
                                    "spam@example.net REJECT " + kReason + "\n");
  EXPECT_EQ(test::readFile(paths_.actionsConf()), "reject = 15;\nadd_header = 6;\ngreylist = 4;\n");
  EXPECT_EQ(test::readFile(paths_.milterHeadersConf()),
            "extended_spam_headers = true;\n"
            "use = [\"x-spamd-result\", \"x-rspamd-server\", \"authentication-results\"];\n");
  // Modes given to files and directories that this run creates. The mask removes the file type
  // bits and keeps the permission, setuid, setgid and sticky bits.
  const std::pair<std::string, mode_t> modes[] = {
      {paths_.maps.dir, 0750}, {access, 0640}, {paths_.rspamdLocalDir, 0755},
      {paths_.actionsConf(), 0644}, {paths_.milterHeadersConf(), 0644}};
  for (const auto& [path, mode] : modes) EXPECT_EQ(test::statOf(path).st_mode & 07777, mode) << path;

  // The table itself gets no chmod call, since its mode is already set when it is written. The .db
  // comes from postmap, a separate program, so its owner and mode have to be set afterwards.
  std::vector<std::string> expected = {
      "chown root:postfix " + access,
      "postmap " + access,
      "chown root:postfix " + access + ".db",
      "chmod 0640 " + access + ".db",
  };
  // Taken from the function itself, so this test fixes how and when the settings are applied,
  // while their values are pinned in PostfixSettings.
  for (const auto& [name, value] : postfixPolicySettings(MailSecurityPolicy{.mailboxHourlyLimit = 75}, access)) {
    expected.push_back("postconf -e " + name + " = " + value);
  }
  expected.insert(expected.end(),
                  {"rspamadm configtest", "systemctl reload rspamd", "postfix check",
                   "postmap " + paths_.maps.mailboxes(), "postmap " + paths_.maps.aliases(),
                   "postmap " + paths_.maps.domains(), "systemctl reload postfix", "systemctl reload dovecot"});
  EXPECT_EQ(ran(), expected);
}

TEST_F(PolicyApply, EmptyValueGivesDefaultsAndAnEmptyTable) {
  allStandIns();
  auto out = apply("");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out,
            "Applied quillMere mail reputation policy: hourly client limit=60, domain daily limit=500, "
            "suspended senders=0, Rspamd outbound filtering required");
  EXPECT_EQ(test::readFile(paths_.senderAccess()), "\n");
  auto args = postconfArgs();
  // One postconf call for each setting. Checking the size first keeps the indexes below in range;
  // 2 and 3 are the message and recipient rates, 60 and 2 * 60.
  ASSERT_EQ(args.size(), 15u);
  EXPECT_EQ(args[2], "-e smtpd_client_message_rate_limit = 60");
  EXPECT_EQ(args[3], "-e smtpd_client_recipient_rate_limit = 120");
}

// A repeated run skips nothing: although the files already hold the right contents, the same
// commands run again in the same order.
TEST_F(PolicyApply, SecondApplicationGivesTheSameFiles) {
  allStandIns();
  const std::string value = R"({"suspendedSenders":[{"domain":"example.com"},{"mailbox":"a@example.org"}]})";
  ASSERT_TRUE(apply(value).has_value());
  const std::string access = test::readFile(paths_.senderAccess());
  const auto first = ran();
  std::filesystem::remove(log());
  ASSERT_TRUE(apply(value).has_value());
  EXPECT_EQ(test::readFile(paths_.senderAccess()), access);
  EXPECT_EQ(ran(), first);
}

// Contents are replaced as a whole, so the line other = 1 disappears, but the mode of anything
// that already exists is kept.
TEST_F(PolicyApply, ExistingFilesAndDirectoryKeepTheirAttributes) {
  allStandIns();
  // The mode is set by a separate chmod, because create_directories gives new directories a mode
  // that depends on the umask.
  std::filesystem::create_directories(paths_.rspamdLocalDir);
  ::chmod(paths_.rspamdLocalDir.c_str(), 0700);
  std::filesystem::create_directories(paths_.maps.dir);
  ::chmod(paths_.maps.dir.c_str(), 0755);
  // The modes here differ from those given to new files, 0604 against 0640 and 0600 against 0644,
  // so a reset would show.
  tmp_.write("etc/quillmere/postfix-sender-access", "old REJECT x\n", 0604);
  tmp_.write("etc/rspamd/local.d/actions.conf", "reject = 99;\nother = 1;\n", 0600);
  ASSERT_TRUE(apply("").has_value());
  EXPECT_EQ(test::readFile(paths_.senderAccess()), "\n");
  EXPECT_EQ(test::readFile(paths_.actionsConf()), rspamdActionsConf());
  // The milter headers file is the one item not prepared above, so it takes the mode of a new
  // file.
  const std::pair<std::string, mode_t> modes[] = {{paths_.maps.dir, 0755},
                                                 {paths_.senderAccess(), 0604},
                                                 {paths_.rspamdLocalDir, 0700},
                                                 {paths_.actionsConf(), 0600},
                                                 {paths_.milterHeadersConf(), 0644}};
  for (const auto& [path, mode] : modes) EXPECT_EQ(test::statOf(path).st_mode & 07777, mode) << path;
}

TEST_F(PolicyApply, NewSenderAccessFileGetsItsGroupOnTheDescriptor) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another group needs root";
  // The chown stand-in changes nothing: the group comes from the write itself.
  struct group* daemon = ::getgrnam("daemon");
  ASSERT_NE(daemon, nullptr);
  // Copied right away, because getgrnam returns storage that a later group lookup, such as one
  // made during apply, may overwrite.
  const gid_t gid = daemon->gr_gid;
  paths_.senderAccessGroup = "daemon";
  allStandIns();
  ASSERT_TRUE(apply("").has_value());
  struct stat st = test::statOf(paths_.senderAccess());
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(PolicyApply, ParseErrorWritesNothing) {
  allStandIns();
  for (const char* value : {"not json", R"({"mailboxHourlyLimit":"x"})"}) {
    auto out = apply(value);
    ASSERT_FALSE(out.has_value()) << value;
    EXPECT_TRUE(out.error().message().starts_with("parse mail security policy: ")) << out.error().message();
  }
  EXPECT_EQ(test::entries(tmp_.path()), 0u);
}

// The absence of these two programs is no failure: the steps that need them are left out, and the
// Rspamd files are still written.
TEST_F(PolicyApply, WithoutRspamadmOrSystemctlNothingValidatesOrReloadsRspamd) {
  standIns({"chown", "chmod", "postmap", "postconf", "postfix"});
  ASSERT_TRUE(apply("").has_value());
  for (const std::string& line : ran()) {
    EXPECT_FALSE(line.starts_with("rspamadm") || line.starts_with("systemctl")) << line;
  }
  EXPECT_EQ(test::readFile(paths_.actionsConf()), rspamdActionsConf());
}

TEST_F(PolicyApply, FailedReloadOfRspamdRestartsIt) {
  // systemctl is left out here because standIns can only make a program fail on every call. The
  // script below ends with the status of its last test: reload rspamd fails both halves and exits
  // 1, while restart rspamd and reload postfix each pass one half and exit 0.
  standIns({"chown", "chmod", "postmap", "postconf", "postfix", "rspamadm"});
  // Reloading rspamd fails; everything else succeeds.
  bin_.script("systemctl", "printf '%s\\n' \"systemctl $*\" >> " + log() +
                               "\n[ \"$2\" != rspamd ] || [ \"$1\" != reload ]\n");
  ASSERT_TRUE(apply("").has_value());
  std::vector<std::string> rspamd;
  for (const std::string& line : ran()) {
    // The leading space limits the match to commands whose last argument is rspamd, which leaves
    // out rspamadm configtest and the reloads of other services.
    if (line.ends_with(" rspamd")) rspamd.push_back(line);
  }
  EXPECT_EQ(rspamd, (std::vector<std::string>{"systemctl reload rspamd", "systemctl restart rspamd"}));
}

TEST_F(PolicyApply, FailuresStopAtTheirStep) {
  struct Case {
    // Fails on every call, so the expected error is that of its first use: for postmap the sender
    // access table, for postconf the first setting.
    std::string failing;
    std::string error;
    // Last line in the log: the failed call itself where the run stops, or the final reload where
    // the failure is ignored.
    std::string lastRun;
  };
  const std::string access = paths_.senderAccess();
  const Case cases[] = {
      {"postmap",
       "compile Postfix sender access policy: postmap " + access + " failed: exit status 1\npostmap complains",
       "postmap " + access},
      {"postconf",
       "apply Postfix policy smtpd_relay_restrictions: postconf -e smtpd_relay_restrictions = permit_mynetworks "
       "permit_sasl_authenticated defer_unauth_destination failed: exit status 1\npostconf complains",
       "postconf -e smtpd_relay_restrictions = permit_mynetworks permit_sasl_authenticated "
       "defer_unauth_destination"},
      {"rspamadm", "validate Rspamd policy: rspamadm configtest failed: exit status 1\nrspamadm complains",
       "rspamadm configtest"},
      {"postfix", "validate Postfix policy: postfix check failed: exit status 1\npostfix complains", "postfix check"},
      // Ownership changes are chores whose failure is ignored.
      {"chown", "", "systemctl reload dovecot"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(bin_.path());
    std::filesystem::create_directories(bin_.path());
    // Otherwise a round that ran nothing would show the last call of the round before. On the
    // first round there is no log yet, which remove does not treat as an error.
    std::filesystem::remove(log());
    allStandIns({c.failing});
    auto out = apply("");
    if (c.error.empty()) {
      EXPECT_TRUE(out.has_value()) << c.failing;
    } else {
      ASSERT_FALSE(out.has_value()) << c.failing;
      EXPECT_EQ(out.error().message(), c.error);
    }
    EXPECT_EQ(ran().back(), c.lastRun) << c.failing;
    // The files of the steps before the failure are in place.
    EXPECT_EQ(test::readFile(paths_.senderAccess()), "\n") << c.failing;
  }
}

TEST(MailSecurityPolicy, RspamdDirectoryThatCannotBeMade) {
  test::TempDir tmp;
  tmp.write("blocker", "a file");
  MailPolicyPaths paths;
  paths.rspamdLocalDir = (tmp.path() / "blocker/local.d").string();
  auto written = writeRspamdOutboundPolicy(paths);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().message().starts_with("create Rspamd local config directory: "))
      << written.error().message();
}

}  // namespace
}  // namespace qm
