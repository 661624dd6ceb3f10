/*
 * Checks how an address turns into a Maildir path, a Postfix map value, a Dovecot user line and a
 * JSON record. mailboxParts applies the strict rule for new addresses, while existingMailboxParts
 * also accepts an address outside that rule if a record or map already gives it a Maildir within
 * its own domain. Records are stored under the full address, but one under the older, ambiguous
 * name is still read when its contents name the address asked for. Tests that touch files point
 * the paths at a temporary directory of their own.
 */
#include "mail/mailbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qm {
namespace {

// The map value is the Maildir relative to the storage root. Its trailing slash matters, since
// Postfix delivers in Maildir format only to a path that ends in one.
TEST(Mailbox, PartsAndMaildir) {
  struct Case {
    std::string address;
    std::string local, domain, maildir, mapValue;
  };
  const Case cases[] = {
      {"info@example.com", "info", "example.com", "/var/vmail/example.com/info", "example.com/info/"},
      {"a-b@example.com", "a-b", "example.com", "/var/vmail/example.com/a-b", "example.com/a-b/"},
      {"__init__@a-b.example.com", "__init__", "a-b.example.com", "/var/vmail/a-b.example.com/__init__",
       "a-b.example.com/__init__/"},
      {"first.last@mail.example.co", "first.last", "mail.example.co", "/var/vmail/mail.example.co/first.last",
       "mail.example.co/first.last/"},
  };
  for (const Case& c : cases) {
    auto parts = mailboxParts(c.address);
    ASSERT_TRUE(parts.has_value()) << c.address;
    EXPECT_EQ(parts->local, c.local);
    EXPECT_EQ(parts->domain, c.domain);
    EXPECT_EQ(parts->maildir, c.maildir);
    EXPECT_EQ(mailboxMapValue(*parts), c.mapValue);
  }
  // Input is neither trimmed nor lowercased, so a leading space or a capital letter is refused and
  // not repaired. An underscore is accepted in the local part, as in __init__ above, but not in
  // the domain.
  for (std::string bad : {"info@example", "a@b@example.com", "", "Info@example.com", " info@example.com",
                          "info@example.c", "in fo@example.com", "info@exa_mple.com"}) {
    auto parts = mailboxParts(bad);
    ASSERT_FALSE(parts.has_value()) << bad;
    EXPECT_EQ(parts.error().message(), "invalid mailbox");
  }
}

// If unsuitable characters were replaced or dropped, a+b and a%b would both end up in the folder
// of a-b, and two addresses would share one mailbox. These refusals name the address and a reason,
// unlike the bare message for malformed input above.
TEST(Mailbox, AddressesWhoseMaildirNameWouldChangeAreRefused) {
  struct Case {
    std::string title, address;
  };
  const Case cases[] = {
      {"a domain with a leading hyphen would take the other domain's Maildir", "info@-victim.com"},
      {"a local part with a leading hyphen would read as an option", "-info@example.com"},
      {"a plus sign would share a-b's Maildir", "a+b@example.com"},
      {"a percent sign likewise", "a%b@example.com"},
      {"a leading dot would be dropped", ".info@example.com"},
      {"a trailing dot would be dropped", "info.@example.com"},
      {"a trailing hyphen would be dropped", "info-@example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto parts = mailboxParts(c.address);
    ASSERT_FALSE(parts.has_value());
    EXPECT_TRUE(parts.error().message().starts_with("invalid mailbox: " + c.address + ": ")) << parts.error().message();
  }
}

TEST(Mailbox, MailboxesOfEarlierVersionsAreServedFromWhatTheyRecorded) {
  struct Case {
    std::string title;
    std::string address;
    // A single file is written for each case, so a row shows what that one source is enough to
    // prove.
    std::string file, content;  // below the temporary directory; ROOT is the storage root
    std::string maildir;        // below the storage root; "" when refused
    std::string error;          // how the refusal begins
  };
  // Start of the reason given when no usable record is found, so the address is judged by the rule
  // for new ones.
  const std::string createRule = ": the local part and the domain may hold only";
  const Case cases[] = {
      {"a plus sign with its record under the older name", "a+b@example.com", "meta/a-b-example.com.json",
       R"({"mailbox": "a+b@example.com", "maildir": "ROOT/example.com/a-b"})", "example.com/a-b", ""},
      {"a leading dot with its record under its own name", ".info@example.com", "meta/.info@example.com.json",
       R"({"mailbox": ".info@example.com", "maildir": "ROOT/example.com/info"})", "example.com/info", ""},
      {"a trailing hyphen with only its Dovecot user line", "info-@example.com", "maps/dovecot-users",
       "info-@example.com:!{H}x:5000:5000::ROOT/example.com/info::userdb_mail=maildir:ROOT/example.com/info "
       "userdb_quota_rule=*:storage=15G\n",
       "example.com/info", ""},
      {"a percent sign with only its mailbox map line", "a%b@example.com", "maps/postfix-virtual-mailboxes",
       "a%b@example.com example.com/a-b/\n", "example.com/a-b", ""},
      {"a trailing dot, recorded nowhere", "info.@example.com", "maps/postfix-virtual-mailboxes",
       "info@example.com example.com/info/\n", "", "invalid mailbox: info.@example.com" + createRule},
      {"a plus sign that is only an alias", "a+b@example.com", "maps/postfix-virtual-aliases",
       "a+b@example.com anna@example.org\n", "", "invalid mailbox: a+b@example.com" + createRule},
      {"another address's record under the older name", "a+b@example.com", "meta/a-b-example.com.json",
       R"({"mailbox": "a-b@example.com", "maildir": "ROOT/example.com/a-b"})", "",
       "invalid mailbox: a+b@example.com" + createRule},
      {"a record pointing outside the store", "a+b@example.com", "meta/a+b@example.com.json",
       R"({"mailbox": "a+b@example.com", "maildir": "/etc/quillmere"})", "",
       "invalid mailbox: a+b@example.com: recorded Maildir /etc/quillmere is not a Maildir of example.com"},
      {"a record climbing out of the store", "a+b@example.com", "meta/a+b@example.com.json",
       R"({"mailbox": "a+b@example.com", "maildir": "ROOT/example.com/../../etc"})", "",
       "invalid mailbox: a+b@example.com: recorded Maildir ROOT/example.com/../../etc is not"},
      {"a record pointing at another domain's Maildir", "a+b@example.com", "meta/a+b@example.com.json",
       R"({"mailbox": "a+b@example.com", "maildir": "ROOT/other.org/a-b"})", "",
       "invalid mailbox: a+b@example.com: recorded Maildir ROOT/other.org/a-b is not"},
      {"a map line naming a folder a rewrite would change", "a+b@example.com", "maps/postfix-virtual-mailboxes",
       "a+b@example.com example.com/a+b/\n", "", "invalid mailbox: a+b@example.com: recorded Maildir"},
      {"a domain the create rule refuses stays refused", "a+b@-example.com", "meta/a+b@-example.com.json",
       R"({"mailbox": "a+b@-example.com", "maildir": "ROOT/example.com/a-b"})", "",
       "invalid mailbox: a+b@-example.com" + createRule},
      {"an address of the create rule keeps its own Maildir", "info@example.com", "meta/info@example.com.json",
       R"({"mailbox": "info@example.com", "maildir": "ROOT/other.org/x"})", "example.com/info", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    test::TempDir tmp;
    MailboxPaths paths;
    paths.maps.dir = (tmp.path() / "maps").string();
    paths.metaDir = (tmp.path() / "meta").string();
    paths.storageRoot = (tmp.path() / "vmail").string();
    // Works on its own copy of the text and replaces each occurrence, as the Dovecot line holds
    // two. The search starts again from the front each time, so the storage root must not itself
    // contain the word ROOT.
    auto rooted = [&](std::string text) {
      for (std::size_t at = text.find("ROOT"); at != std::string::npos; at = text.find("ROOT"))
        text.replace(at, 4, paths.storageRoot);
      return text;
    };
    tmp.write(c.file, rooted(c.content));
    auto parts = existingMailboxParts(paths, c.address);
    if (c.maildir.empty()) {
      // The path is read only when the assertion fails, which is when parts does hold a value.
      ASSERT_FALSE(parts.has_value()) << parts->maildir;
      EXPECT_TRUE(parts.error().message().starts_with(rooted(c.error))) << parts.error().message();
      continue;
    }
    ASSERT_TRUE(parts.has_value()) << parts.error().message();
    EXPECT_EQ(parts->maildir, paths.storageRoot + "/" + c.maildir);
    EXPECT_EQ(mailboxMapValue(*parts, paths.storageRoot), c.maildir + "/");
    // The parts still spell the address as it was asked for, even where the folder has another
    // name.
    EXPECT_EQ(parts->local + "@" + parts->domain, c.address);
  }
}

TEST(Mailbox, RecordsOfTwoAddressesNeverShareAFile) {
  test::TempDir tmp;
  MailboxPaths paths;
  paths.metaDir = (tmp.path() / "mailboxes").string();
  // Both were once "a-b-c.com.json".
  const std::string first = "a-b@c.com", second = "a@b-c.com";
  // With the @ turned into a hyphen both addresses read a-b-c.com; keeping the @ in the file name
  // tells them apart.
  EXPECT_NE(mailboxMetaPath(paths, first), mailboxMetaPath(paths, second));
  ASSERT_TRUE(writeMailboxMeta(paths, {.mailbox = first, .passwordHash = "{H}first", .quotaGb = 1}).has_value());
  ASSERT_TRUE(writeMailboxMeta(paths, {.mailbox = second, .passwordHash = "{H}second", .quotaGb = 2}).has_value());
  EXPECT_EQ(readMailboxMeta(paths, first).passwordHash, "{H}first");
  EXPECT_EQ(readMailboxMeta(paths, second).passwordHash, "{H}second");
  ASSERT_TRUE(removeMailboxMeta(paths, first).has_value());
  // Reading a record that does not exist gives an empty one and no error, so the missing hash is
  // the sign that it is gone.
  EXPECT_TRUE(readMailboxMeta(paths, first).passwordHash.empty());
  EXPECT_EQ(readMailboxMeta(paths, second).passwordHash, "{H}second");
}

// The older name can belong to two addresses, so a record there counts only if its mailbox key
// matches. The present name belongs to one address, so a record without an address is accepted
// there, but one that names a different address is still rejected.
TEST(Mailbox, RecordsUnderTheOlderNameCountOnlyForTheirOwnAddress) {
  struct Case {
    std::string title;
    std::string file;    // below the metadata directory
    std::string stored;  // the record's mailbox key
    std::string asked;
    bool read;
  };
  const Case cases[] = {
      {"an older record of the address is read", "a-b-c.com.json", "a-b@c.com", "a-b@c.com", true},
      {"an older record of the other address is not", "a-b-c.com.json", "a@b-c.com", "a-b@c.com", false},
      {"an older record without an address is not", "a-b-c.com.json", "", "a-b@c.com", false},
      {"a record under this name that names another address is not", "a-b@c.com.json", "a@b-c.com", "a-b@c.com",
       false},
      {"a record under this name without an address is", "a-b@c.com.json", "", "a-b@c.com", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    test::TempDir tmp;
    MailboxPaths paths;
    paths.metaDir = (tmp.path() / "mailboxes").string();
    tmp.write("mailboxes/" + c.file,
              "{\"mailbox\": \"" + c.stored + "\", \"passwordHash\": \"{H}old\", \"quotaGb\": 4}");
    MailboxMeta meta = readMailboxMeta(paths, c.asked);
    // The address asked for is filled in even when the record found was rejected, while the other
    // fields stay at their empty values.
    EXPECT_EQ(meta.mailbox, c.asked);
    EXPECT_EQ(meta.passwordHash, c.read ? "{H}old" : "");
    EXPECT_EQ(meta.quotaGb, c.read ? 4 : 0);
  }

  // Writing moves an older record of the address to its own name.
  test::TempDir tmp;
  MailboxPaths paths;
  paths.metaDir = (tmp.path() / "mailboxes").string();
  tmp.write("mailboxes/a-b-c.com.json", "{\"mailbox\": \"a-b@c.com\", \"quotaGb\": 4}");
  // Reading has to come before writing: the writer stores what meta holds and then the older file
  // is gone, so a quota not loaded here would be lost.
  MailboxMeta meta = readMailboxMeta(paths, "a-b@c.com");
  ASSERT_TRUE(writeMailboxMeta(paths, meta).has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "mailboxes/a-b-c.com.json"));
  EXPECT_EQ(readMailboxMeta(paths, "a-b@c.com").quotaGb, 4);
}

// The fields follow Dovecot's passwd-file order: password, uid, gid, an unused field, home,
// another unused field, then extra fields separated by spaces. The hash goes in unchanged,
// including a leading exclamation mark, and the quota is in gigabytes, so 15 becomes 15G.
TEST(Mailbox, DovecotUserValue) {
  EXPECT_EQ(dovecotUserValue("{X}h", "/var/vmail/example.com/info", 15),
            "{X}h:5000:5000::/var/vmail/example.com/info::userdb_mail=maildir:/var/vmail/example.com/info "
            "userdb_quota_rule=*:storage=15G");
  // Dovecot 2.4 reads neither 2.3 field: its settings by name, the home unchanged.
  EXPECT_EQ(dovecotUserValue("!{X}h", "/var/vmail/example.com/info", 3, DovecotUserForm::V24),
            "!{X}h:5000:5000::/var/vmail/example.com/info::userdb_mail_driver=maildir "
            "userdb_mail_path=/var/vmail/example.com/info userdb_mail_inbox_path=/var/vmail/example.com/info "
            "userdb_quota_storage_size=3G");
}

// An unknown version is treated as 2.3, and 2.4 or anything later takes the new form. The package
// suffix and the build id in parentheses do not affect the choice.
TEST(Mailbox, DovecotUserFormFollowsTheInstalledVersion) {
  EXPECT_EQ(dovecotUserFormOf(std::nullopt), DovecotUserForm::V23);
  EXPECT_EQ(dovecotUserFormOf(parseProgramVersion("2.3.19.1 (9b53102964)")), DovecotUserForm::V23);
  EXPECT_EQ(dovecotUserFormOf(parseProgramVersion("2.4.1-4 (7d8c0e5759)")), DovecotUserForm::V24);
  EXPECT_EQ(dovecotUserFormOf(parseProgramVersion("2.5.0")), DovecotUserForm::V24);
}

TEST(Mailbox, Sha256FallbackIsStandardBase64) {
  // sha256("abc") in standard base64.
  EXPECT_EQ(sha256PasswordHash("abc"), "{SHA256}ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  // A line break cannot be fed to doveadm twice, so it takes the fallback.
  EXPECT_EQ(dovecotPasswordHash("a\nb"), sha256PasswordHash("a\nb"));
}

// Compared as text, so the key order, the two-space indent and the absence of a final newline are
// all fixed. The status is not set here and comes out as active by default.
TEST(Mailbox, MetaJsonKeysInOrder) {
  MailboxMeta meta{.mailbox = "info@example.com",
                   .maildir = "/var/vmail/example.com/info",
                   .passwordHash = "{SHA256}x",
                   .quotaGb = 15,
                   .createdAt = "2025-03-14T09:30:00Z",
                   .updatedAt = "2025-03-14T09:30:01Z"};
  EXPECT_EQ(mailboxMetaJson(meta),
            "{\n  \"mailbox\": \"info@example.com\",\n  \"maildir\": \"/var/vmail/example.com/info\",\n"
            "  \"passwordHash\": \"{SHA256}x\",\n  \"quotaGb\": 15,\n  \"status\": \"active\",\n"
            "  \"createdAt\": \"2025-03-14T09:30:00Z\",\n  \"updatedAt\": \"2025-03-14T09:30:01Z\"\n}");
  meta.passwordHash.clear();
  // An empty hash leaves the key out altogether instead of writing an empty string.
  EXPECT_EQ(mailboxMetaJson(meta).find("passwordHash"), std::string::npos);
}

TEST(Mailbox, MetaFileRoundTripAndFallbacks) {
  test::TempDir tmp;
  MailboxPaths paths;
  paths.metaDir = (tmp.path() / "etc/quillmere/mailboxes").string();
  EXPECT_EQ(mailboxMetaPath(paths, "info@example.com"), paths.metaDir + "/info@example.com.json");

  MailboxMeta missing = readMailboxMeta(paths, "info@example.com");
  EXPECT_EQ(missing.mailbox, "info@example.com");
  EXPECT_TRUE(missing.passwordHash.empty());

  MailboxMeta meta{.mailbox = "info@example.com", .maildir = "/m", .passwordHash = "{H}", .quotaGb = 7,
                   .createdAt = "c", .updatedAt = "u"};
  // None of the directories on the way to metaDir exist yet, so the write has to create them.
  ASSERT_TRUE(writeMailboxMeta(paths, meta).has_value());
  struct stat st{};
  ASSERT_EQ(::stat(paths.metaDir.c_str(), &st), 0);
  // Directory and file are open to their owner alone, because the records hold password hashes.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(mailboxMetaPath(paths, "info@example.com").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  MailboxMeta back = readMailboxMeta(paths, "info@example.com");
  EXPECT_EQ(back.maildir, "/m");
  EXPECT_EQ(back.passwordHash, "{H}");
  EXPECT_EQ(back.quotaGb, 7);
  EXPECT_EQ(back.status, "active");

  // Replaces the good record with text that does not parse. The reader then answers as it does for
  // a missing file, with just the address filled in, so a caller cannot tell the two apart from
  // the result.
  tmp.write("etc/quillmere/mailboxes/info@example.com.json", "{not json");
  MailboxMeta broken = readMailboxMeta(paths, "info@example.com");
  EXPECT_EQ(broken.mailbox, "info@example.com");
  EXPECT_EQ(broken.quotaGb, 0);
}

// 1741910400 is midnight UTC of that day, and the remaining 34200 seconds make 09:30.
TEST(Mailbox, UtcTimestamp) { EXPECT_EQ(utcTimestamp(1741944600), "2025-03-14T09:30:00Z"); }

}  // namespace
}  // namespace qm
