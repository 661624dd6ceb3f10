/*
 * Checks the import of cPanel account archives, from the small text rules up to whole dry runs.
 * The first tests feed names, config text, zone text and domain lines straight to the parsers. The
 * mail tests build an account tree in a temporary folder, list what it holds, then restore it
 * against map files in the same folder, which decide what may be taken over. The last tests pack a
 * tree into an archive and run the import on it, comparing the JSON report and looking for
 * leftovers in the staging folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "cpanel/cpanel_databases.h"
#include "cpanel/cpanel_dns.h"
#include "cpanel/cpanel_files.h"
#include "cpanel/cpanel_import.h"
#include "cpanel/cpanel_mail.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using List = std::vector<std::string>;

// Letters are lowered, and a run of other characters becomes one underscore: in "joe_wp 2024
// (copy)" the space and bracket before "copy" give a single "_", and the one left at the end is
// trimmed. A name with nothing left gets the fallback, and 60 characters are cut to 48.
TEST(CpanelRules, DatabaseNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"shop", "shop"},
      {"Shop-Live", "shop_live"},
      {"", "imported_database"},
      {"--__--", "imported_database"},
      {"joe_wp 2024 (copy)", "joe_wp_2024_copy"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {"__x__", "x"},
  };
  for (const auto& [stem, want] : cases) EXPECT_EQ(normalizeImportedDBName(stem), want) << stem;
}

// The text is a raw string, so its backslashes reach the parser as written. An escaped quote or
// backslash loses its escape, which turns the password into Joe's-Cake with one backslash at the
// end.
TEST(CpanelRules, WordPressConfigReadsQuotedValuesAsPhpDoes) {
  const std::string text = R"php(<?php
define( 'DB_NAME', 'joe_wp' );
define('DB_USER',"joe_user");
define( 'DB_PASSWORD', 'Joe\'s-Cake\\' );
define("DB_HOST", "localhost");
define('DB_COLLATE', '');
define('WP_DEBUG', false);
define('DB_NAME', 'joe_shop');
define('AUTH_KEY', "say \"hi\" \\ \n");
)php";
  auto config = parseWordPressConfigText(text);
  // DB_NAME is defined twice in the text, and the later value replaces the earlier one.
  EXPECT_EQ(config["DB_NAME"], "joe_shop");
  EXPECT_EQ(config["DB_USER"], "joe_user");
  EXPECT_EQ(config["DB_PASSWORD"], "Joe's-Cake\\");
  EXPECT_EQ(config["DB_HOST"], "localhost");
  EXPECT_EQ(config["DB_COLLATE"], "");
  EXPECT_EQ(config["AUTH_KEY"], "say \"hi\" \\ \\n");
  // WP_DEBUG has an unquoted value and so gets no entry. count is used because operator[] would
  // insert the key.
  EXPECT_EQ(config.count("WP_DEBUG"), 0u);
}

TEST(CpanelRules, ZoneRecordCount) {
  const std::string zone =
      "$TTL 14400\n"
      "; a comment\n"
      "example.com. 86400 IN SOA ns1.example.com. admin.example.com. (\n"
      "  2024010101 3600 1800 1209600 86400 )\n"
      "example.com. 14400 IN A 203.0.113.7\n"
      "example.com. 14400 MX 0 mail.example.com.\n"
      "example.com. 14400 IN TXT \"v=spf1 +a +mx ~all\"\n"
      "7.113.0.203.in-addr.arpa. IN PTR example.com.\n";
  // The A, MX and TXT lines count. The $TTL line, the comment, the SOA with its continuation line
  // and the PTR do not. The MX line has no IN, so the class is optional.
  EXPECT_EQ(countZoneRecordsText(zone), 3);
  // Types match in lower case as well, and the second record has neither TTL nor class.
  EXPECT_EQ(countZoneRecordsText("www 300 in cname example.com.\nexample.com. ns ns1.example.com."), 2);
  // A zone file that cannot be read counts as zero records instead of raising an error.
  EXPECT_EQ(countZoneRecords("/nonexistent/zone.db"), 0);
}

TEST(CpanelRules, DomainLinesStagingNamesAndTargetDomain) {
  // Keys match in any case, with ":" or "=" after them, and quotes and outer spaces are stripped
  // from the value. A value that is no valid domain, such as bad_domain, does not end the search:
  // the next line is tried. "maindomain" without the underscore is not a known key.
  const std::pair<std::string, std::string> lines[] = {
      {"user: joe\nmain_domain: Example.COM\n", "example.com"},
      {"  MAIN_DOMAIN='shop.example.org'  ", "shop.example.org"},
      {"DNS=bad_domain\ndomain: \"good.example\"", "good.example"},
      {"maindomain: example.com", ""},
      {"", ""},
  };
  for (const auto& [text, want] : lines) EXPECT_EQ(parseDomainFromText(text), want) << text;

  EXPECT_EQ(cpanelStagingName("cpmove-joe.tar.gz"), "cpmove-joe.tar.gz");
  // Lowering and replacing the space gives "backup-joe-tar-gz", and the "-tar-gz" ending is then
  // dropped. The ordinary ".tar.gz" name above keeps its ending.
  EXPECT_EQ(cpanelStagingName("Backup Joe-TAR-GZ"), "backup-joe");

  struct Target {
    std::string payload, archive, file, want;
  };
  // The payload's domain comes first, then the archive's, then the file name. A text that is no
  // domain is turned into a slug with ".imported" added, so a site name exists in each of these
  // cases.
  const Target targets[] = {
      {"", "example.com", "cpmove-joe.tar.gz", "example.com"},
      {" Shop.Example.org ", "example.com", "x.tar.gz", "shop.example.org"},
      {"", "", "backup.tar.gz", "backup.tar.gz.imported"},
      {"not a domain", "", "x.tar.gz", "not-a-domain.imported"},
  };
  for (const Target& t : targets) EXPECT_EQ(cpanelTargetDomain(t.payload, t.archive, t.file), t.want) << t.payload;
}

TEST(CpanelRules, MailboxesAndAliasesFromTheAccount) {
  test::TempDir tmp;
  // The cur and tmp folders directly under mail belong to a Maildir, not to a domain, and .Trash
  // is a subfolder of one, so none of them may turn up as a mailbox.
  for (std::string dir : {"homedir/mail/example.com/info/cur", "homedir/mail/example.com/.Trash/cur",
                          "homedir/mail/example.com/Sales/new", "homedir/mail/shop.example.com/orders/new",
                          "homedir/mail/other.org/bob/new", "homedir/mail/cur", "homedir/mail/tmp",
                          // Folders that a rewrite would fold into another mailbox's Maildir.
                          "homedir/mail/example.com/-info/new", "homedir/mail/example.com/a+b/new"}) {
    fs::create_directories(tmp.path() / dir);
  }
  tmp.write("homedir/mail/example.com/stray.txt", "x");
  // Two lines here yield no alias at all: "bad line" has no colon, and ": nobody" has no source.
  tmp.write("va/example.com", "# forwarders\n*: joe\nsales@example.com: anna@example.com, bob@example.org\n"
                              "bad line\nx y@example.com: root\n: nobody\npipe@example.com: |/bin/sh\n");
  // Forwarders are read from both va and etc/valiases.
  tmp.write("etc/valiases/shop.example.com", "orders@Shop.Example.com:ship@example.net\n");
  tmp.write("va/other.org", "bob@other.org: joe@example.com\n");

  // Folders are sorted by their original bytes and lowered afterwards, so "Sales" stands between
  // "-info" and "a+b". Detection lists addresses that the restore refuses later.
  EXPECT_EQ(detectMailboxes((tmp.path() / "homedir/mail").string()),
            (List{"-info@example.com", "sales@example.com", "a+b@example.com", "info@example.com", "bob@other.org",
                  "orders@shop.example.com"}));
  EXPECT_EQ(detectMailAliases(tmp.path().string()),
            (List{"* -> joe", "sales@example.com -> anna@example.com, bob@example.org", "x y@example.com -> root",
                  "pipe@example.com -> |/bin/sh", "bob@other.org -> joe@example.com", "orders@Shop.Example.com -> ship@example.net"}));

  // Maps, metadata, mail storage and claims all point into the temporary folder, so the restore
  // works on the test's own files and not on the machine's mail setup.
  CpanelMailPaths mail{.mail = {.maps = {.dir = (tmp.path() / "maps").string()},
                                 .metaDir = (tmp.path() / "meta").string(),
                                 .storageRoot = (tmp.path() / "vmail").string()},
                        .claims = (tmp.path() / "claims").string()};
  MailRestore dry = restoreCpanelMail(tmp.path().string(), "example.com", true, mail);
  // Folders come in byte order of their names: "Sales" before "info".
  EXPECT_EQ(dry.mailboxes, (List{"sales@example.com", "info@example.com", "orders@shop.example.com"}));
  // The catch-all, the other domain and the key with a space never reach the
  // maps; a destination that mail_alias_update would refuse is named.
  EXPECT_EQ(dry.aliases, (List{"sales@example.com -> anna@example.com,bob@example.org",
                               "orders@shop.example.com -> ship@example.net"}));
  // Three refusals come first, mailboxes before aliases, and the summary closes the list.
  ASSERT_EQ(dry.lines.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dry.lines[i].status, "skipped") << i;
  EXPECT_TRUE(dry.lines[0].detail.starts_with("Mailbox -info@example.com was not imported: invalid mailbox"))
      << dry.lines[0].detail;
  EXPECT_TRUE(dry.lines[1].detail.starts_with("Mailbox a+b@example.com was not imported: invalid mailbox"))
      << dry.lines[1].detail;
  EXPECT_EQ(dry.lines[2].detail, "Alias pipe@example.com was not applied: invalid alias destination: |/bin/sh");
  // The counts cover what was accepted, 3 mailboxes and 2 aliases, not the 6 and 6 that detection
  // found.
  EXPECT_EQ(dry.lines[3].detail, "Found 3 mailbox folders and 2 aliases/forwarders.");

  EXPECT_TRUE(belongsToImportedDomain("shop.example.com", "example.com"));
  // The match needs a dot before the parent domain; sharing the final letters is not enough.
  EXPECT_FALSE(belongsToImportedDomain("badexample.com", "example.com"));

  // The same account once shop.example.com has a mailbox of its own here.
  tmp.write("maps/postfix-virtual-mailboxes", "orders@shop.example.com shop.example.com/orders/\n");
  // The map now lists an address at shop.example.com, and no claim ties that domain to this
  // import, so both its mailbox and its alias are refused. Mail at example.com itself is
  // unaffected.
  MailRestore held = restoreCpanelMail(tmp.path().string(), "example.com", true, mail);
  EXPECT_EQ(held.mailboxes, (List{"sales@example.com", "info@example.com"}));
  EXPECT_EQ(held.aliases, (List{"sales@example.com -> anna@example.com,bob@example.org"}));
  List details;
  for (const ImportComponentReport& line : held.lines) details.push_back(line.status + ": " + line.detail);
  EXPECT_EQ(details[2], "skipped: Mailbox orders@shop.example.com was not imported: shop.example.com already has "
                        "mailboxes or aliases on this server");
  EXPECT_EQ(details[4], "skipped: Alias orders@shop.example.com was not applied: shop.example.com already has "
                        "mailboxes or aliases on this server");
  EXPECT_EQ(details.back(), "ready: Found 2 mailbox folders and 1 aliases/forwarders.");
}

TEST(CpanelRules, ForwardersFollowTheAliasRulesAndKeepTheArchiveForm) {
  test::TempDir tmp;
  fs::create_directories(tmp.path() / "homedir/mail/example.com");
  // The first line mixes "," and ";" and names Anna twice in different case. Once lowered, the two
  // are the same target, so one is kept. The last source is outside example.com and is dropped
  // without a report line.
  tmp.write("va/example.com",
            "sales@example.com: Anna@Example.com, bob@example.org;anna@example.com\n"
            "news+list@example.com: bob@example.org,carl@example.net\n"
            ".team-@example.com: dora@example.org\n"
            "joe%other@example.com: eve@example.org\n"
            "bad@exam_ple.com: eve@example.org\n");
  CpanelMailPaths mail{.mail = {.maps = {.dir = (tmp.path() / "maps").string()},
                                 .metaDir = (tmp.path() / "meta").string(),
                                 .storageRoot = (tmp.path() / "vmail").string()},
                        .claims = (tmp.path() / "claims").string()};
  // Sources with '+', '%' or a dot or hyphen at an end are aliases, not
  // Maildirs: the alias rules take them. Targets go out in archive order,
  // joined by "," as cPanel writes them.
  const List want = {"sales@example.com -> anna@example.com,bob@example.org",
                     "news+list@example.com -> bob@example.org,carl@example.net",
                     ".team-@example.com -> dora@example.org", "joe%other@example.com -> eve@example.org"};
  // With false the restore really writes, so the alias map can be read back below.
  MailRestore restored = restoreCpanelMail(tmp.path().string(), "example.com", false, mail);
  EXPECT_EQ(restored.aliases, want);
  List details;
  for (const ImportComponentReport& line : restored.lines) details.push_back(line.status + ": " + line.detail);
  // The folder for example.com exists but is empty, which is reported as a line of its own after
  // the summary and does not stop the aliases.
  EXPECT_EQ(details, (List{"imported: Copied 0 mailbox folders into /var/vmail and applied 4 aliases.",
                           "skipped: Mail folder existed, but no mailbox folders were detected for example.com."}));
  const std::string map = tmp.read("maps/postfix-virtual-aliases");
  for (const std::string& line : {"sales@example.com anna@example.com,bob@example.org\n",
                                  "news+list@example.com bob@example.org,carl@example.net\n",
                                  ".team-@example.com dora@example.org\n", "joe%other@example.com eve@example.org\n"}) {
    // Each expected line ends in a newline, so an extra target after the last one would make the
    // search fail.
    EXPECT_NE(map.find(line), std::string::npos) << line << " in\n" << map;
  }
  EXPECT_EQ(map.find("exam_ple"), std::string::npos);
}

TEST(CpanelRules, MailOfNamesBelowTheImportedDomain) {
  // Sites serving names, earlier imports' records, and names with mail.
  const std::map<std::string, std::string> served = {{"shop.example.com", "shop.example.com"},
                                                     {"blog.example.com", "example.com"},
                                                     {"b.example.com", "other.net"}};
  const std::map<std::string, std::string> imported = {{"old.example.com", "example.com"},
                                                       {"gone.example.com", "else.org"}};
  const std::set<std::string> withMail = {"news.example.com", "old.example.com"};
  // The rule asks its questions through these three callbacks, so the test can answer from plain
  // maps without any site or mail setup.
  MailDomainFacts facts{
      .hostNameFree =
          [&](const std::string& host) -> Status {
        auto it = served.find(host);
        // A name served by the importing site itself counts as free. An empty Status is success.
        if (it == served.end() || it->second == "example.com") return {};
        return fail("host name " + host + " already belongs to site " + it->second);
      },
      .importedFor = [&](const std::string& d) -> std::optional<std::string> {
        auto it = imported.find(d);
        if (it == imported.end()) return std::nullopt;
        return it->second;
      },
      .hasMail = [&](const std::string& d) { return withMail.contains(d); },
  };
  struct Case {
    std::string domain, why;
  };
  // For a.shop.example.com the refusal names shop.example.com, so parent names below the imported
  // domain are checked too. old.example.com has mail, yet passes because its record names this
  // same site. gone.example.com has no mail, but its record names another site, and that alone
  // refuses it.
  const Case cases[] = {
      {"example.com", ""},
      {"free.example.com", ""},
      {"blog.example.com", ""},  // the import's own site serves it
      {"old.example.com", ""},   // an earlier import of this site took it
      {"shop.example.com", "host name shop.example.com already belongs to site shop.example.com"},
      {"a.shop.example.com", "host name shop.example.com already belongs to site shop.example.com"},
      {"b.example.com", "host name b.example.com already belongs to site other.net"},
      {"news.example.com", "news.example.com already has mailboxes or aliases on this server"},
      {"gone.example.com", "the mail of gone.example.com was imported for site else.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    // No refusal is an empty optional; value_or turns it into "", which is how the cases write it.
    EXPECT_EQ(mailDomainRefusal(c.domain, "example.com", facts).value_or(""), c.why);
  }
  // The import's own domain is its own, whatever else holds names around it.
  MailDomainFacts busy{.hostNameFree = [](const std::string& h) -> Status { return fail("taken " + h); },
                       .importedFor = [](const std::string&) -> std::optional<std::string> { return "x.org"; },
                       .hasMail = [](const std::string&) { return true; }};
  // All three callbacks would object here, so a result without a refusal shows that the imported
  // domain is accepted whatever they say.
  EXPECT_EQ(mailDomainRefusal("example.com", "example.com", busy), std::nullopt);
}

TEST(CpanelRules, PathsShownAsTheyStandInTheArchive) {
  // The prefix is removed only at a path boundary: "/st/a.tar.gzz/x" begins with the same
  // characters but is another folder, so it stays whole. The root itself becomes ".".
  const std::pair<std::string, std::string> cases[] = {
      {"/st/a.tar.gz/cpmove-joe/mysql/x.sql", "cpmove-joe/mysql/x.sql"},
      {"/st/a.tar.gz", "."},
      {"/st/a.tar.gzz/x", "/st/a.tar.gzz/x"},
      {"/elsewhere/x", "/elsewhere/x"},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(archiveRelative("/st/a.tar.gz", path), want);
  }
}

TEST(CpanelRules, ReportJson) {
  // filesRoot, databases, dnsRecords and mailboxes stay unset, and the expected text has no keys
  // for them. dryRun is written even when false.
  CpanelImportReport report;
  report.archive = "/var/backups/quillmere/imports/a.tar.gz";
  report.extractedTo = "/x";
  report.accountRoot = "/x";
  report.domain = "example.com";
  report.aliases = {"a@example.com -> b@example.com"};
  report.components = {{"files", "skipped", "No <web> & root"}};
  report.nextSteps = {"one"};
  EXPECT_EQ(cpanelImportReportJson(report),
            "{\n"
            "  \"archive\": \"/var/backups/quillmere/imports/a.tar.gz\",\n"
            "  \"extractedTo\": \"/x\",\n"
            "  \"accountRoot\": \"/x\",\n"
            "  \"domain\": \"example.com\",\n"
            "  \"dryRun\": false,\n"
            "  \"aliases\": [\n"
            "    \"a@example.com -\\u003e b@example.com\"\n"
            "  ],\n"
            "  \"components\": [\n"
            "    {\n"
            "      \"component\": \"files\",\n"
            "      \"status\": \"skipped\",\n"
            "      \"detail\": \"No \\u003cweb\\u003e \\u0026 root\"\n"
            "    }\n"
            "  ],\n"
            "  \"nextSteps\": [\n"
            "    \"one\"\n"
            "  ]\n"
            "}");
}

// Gives each test its own imports and staging folders, plus helpers to pack an archive and run the
// import on it. tmp must stay declared before paths, since members are initialised in that order
// and paths is built from tmp.
class CpanelImportDryRun : public ::testing::Test {
 protected:
  test::TempDir tmp;
  CpanelImportPaths paths{.imports = (tmp.path() / "imports").string(), .staging = (tmp.path() / "imported").string()};

  // Packs src/<folder> as it stands at the time of the call, so a test writes its source files
  // first. The archive lands in the imports folder, the place the import accepts archives from.
  std::string archive(const std::string& name, const std::string& folder) {
    fs::create_directories(paths.imports);
    const std::string path = paths.imports + "/" + name;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a string.
    EXPECT_TRUE(test::tarGz(path, tmp.path() / "src", folder));
    return path;
  }

  // dryRun is fixed to true here, so no test of this fixture can reach the real restore steps.
  Result<std::string> run(const std::string& archivePath, const std::string& domain = "") {
    CapabilityPayload payload;
    payload.archivePath = archivePath;
    payload.domain = domain;
    payload.dryRun = true;
    return cpanelImport(payload, paths);
  }
};

TEST_F(CpanelImportDryRun, ReportsEveryComponentAndChangesNothing) {
  tmp.write("src/cpmove-joe/userdata/main", "main_domain: Example.COM\n");
  // The content is 13 bytes long, which the report shows as "Found 1 files (13 B)".
  tmp.write("src/cpmove-joe/homedir/public_html/index.php", "<?php echo 1;");
  tmp.write("src/cpmove-joe/mysql/shop.sql", "create table t (id int);");
  tmp.write("src/cpmove-joe/dnszones/example.com.db", "example.com. IN A 203.0.113.7\n");
  fs::create_directories(tmp.path() / "src/cpmove-joe/homedir/mail/example.com/info/new");
  const std::string path = archive("cpmove-joe.tar.gz", "cpmove-joe");

  auto got = run(path);
  ASSERT_TRUE(got) << got.error().message();
  const std::string staging = paths.staging + "/cpmove-joe.tar.gz";
  const std::string account = "cpmove-joe";
  // extractedTo is empty in a dry run because the staged copy is gone by the time the report is
  // read, and the other paths are relative to the archive for the same reason. The domain comes
  // from userdata/main in lower case. There are no forwarders, so the aliases key is missing.
  EXPECT_EQ(*got, "{\n  \"archive\": \"" + path + "\",\n  \"extractedTo\": \"" +
                      "\",\n  \"accountRoot\": \"" + account +
                      "\",\n  \"domain\": \"example.com\",\n  \"dryRun\": true,\n  \"filesRoot\": \"" + account +
                      "/homedir/public_html\",\n  \"databases\": [\n    \"shop\"\n  ],\n  \"dnsRecords\": 1,\n"
                      "  \"mailboxes\": [\n    \"info@example.com\"\n  ],\n  \"components\": [\n"
                      "    {\n      \"component\": \"files\",\n      \"status\": \"ready\",\n      \"detail\": "
                      "\"Found 1 files (13 B) ready for /var/www/quillmere/example.com.\"\n    },\n"
                      "    {\n      \"component\": \"database\",\n      \"status\": \"ready\",\n      \"detail\": "
                      "\"Found dump " + account + "/mysql/shop.sql for database shop.\"\n    },\n"
                      "    {\n      \"component\": \"dns\",\n      \"status\": \"ready\",\n      \"detail\": "
                      "\"Found 1 DNS records across 1 zone files.\"\n    },\n"
                      "    {\n      \"component\": \"mail\",\n      \"status\": \"ready\",\n      \"detail\": "
                      "\"Found 1 mailbox folders and 0 aliases/forwarders.\"\n    },\n"
                      "    {\n      \"component\": \"webserver\",\n      \"status\": \"ready\",\n      \"detail\": "
                      "\"Dry-run only; nginx virtual host was not changed.\"\n    }\n  ],\n"
                      "  \"nextSteps\": [\n"
                      "    \"Review imported files, databases, DNS records, and mailboxes.\",\n"
                      "    \"Point DNS to this server only after validation.\",\n"
                      "    \"Queue SSL issuance once the domain resolves to the restored site.\"\n  ]\n}");

  // Nothing stays staged, and the report names no staged path.
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(got->find(paths.staging), std::string::npos);

  // A payload domain wins; a stale file in the staging folder is gone on the next run.
  tmp.write("imported/cpmove-joe.tar.gz/stale.txt", "old");
  // The archive still says example.com, so this result shows both that the payload takes
  // precedence and that it is lowered.
  auto again = run(path, "Shop.Example.org");
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("\"domain\": \"shop.example.org\""), std::string::npos);
  EXPECT_FALSE(fs::exists(staging));
}

// A dump's file name gives the database name, so mysql.sql would go into the server's own mysql
// database. Only that dump is skipped; the run succeeds and shop.sql is still ready.
TEST_F(CpanelImportDryRun, ReservedDumpIsNotCalledReady) {
  tmp.write("src/cpmove-joe/mysql/mysql.sql", "drop table user;");
  tmp.write("src/cpmove-joe/mysql/shop.sql", "create table t (id int);");
  const std::string path = archive("cpmove-joe.tar.gz", "cpmove-joe");
  // This archive has no userdata to read a domain from, so the test passes one in.
  auto got = run(path, "example.com");
  ASSERT_TRUE(got) << got.error().message();
  const std::string dumps = "cpmove-joe/mysql/";
  // Status and detail are searched as one piece, so the two must belong to the same component.
  EXPECT_NE(got->find("\"status\": \"skipped\",\n      \"detail\": \"Database mysql is reserved; dump " + dumps +
                      "mysql.sql would not be loaded.\""),
            std::string::npos)
      << *got;
  EXPECT_NE(got->find("\"status\": \"ready\",\n      \"detail\": \"Found dump " + dumps +
                      "shop.sql for database shop.\""),
            std::string::npos)
      << *got;
}

TEST_F(CpanelImportDryRun, NothingFoundAndRefusals) {
  // No part of a cPanel account is in this archive. The import still succeeds, with one "not
  // found" detail per missing part.
  tmp.write("src/backup/readme.txt", "nothing here");
  const std::string path = archive("backup.tar.gz", "backup");
  auto got = run(path);
  ASSERT_TRUE(got) << got.error().message();
  // Neither payload nor archive gives a domain, so the file name with ".imported" is used.
  EXPECT_NE(got->find("\"domain\": \"backup.tar.gz.imported\""), std::string::npos);
  // With no account folder to find, the root of the extracted tree is taken, shown as ".".
  EXPECT_NE(got->find("\"accountRoot\": \".\""), std::string::npos);
  for (std::string detail : {"No public_html or www folder found in archive.", "No MySQL/MariaDB .sql dumps found.",
                             "No BIND zone files found.", "No homedir/mail folder found."}) {
    EXPECT_NE(got->find(detail), std::string::npos) << detail;
  }

  tmp.write("imports/corrupt.tar.gz", "not an archive");
  struct Case {
    std::string archive, error;
  };
  // The second and fourth paths both begin with the text of the imports folder, so a plain prefix
  // test would let them through: one leaves it by "..", the other is the sibling folder
  // "imports-old". The third is the folder itself, not an archive in it.
  const Case cases[] = {
      {"", "archivePath is required"},
      {paths.imports + "/../x.tar.gz", "cPanel import archive must live under " + paths.imports},
      {paths.imports, "cPanel import archive must live under " + paths.imports},
      {paths.imports + "-old/x.tar.gz", "cPanel import archive must live under " + paths.imports},
  };
  for (const Case& c : cases) {
    auto refused = run(c.archive);
    ASSERT_FALSE(refused) << c.archive;
    EXPECT_EQ(refused.error().message(), c.error);
  }
  // This file passes the path check and fails on unpacking. Only the start of the message is
  // compared, since the rest depends on the failure.
  auto corrupt = run(paths.imports + "/corrupt.tar.gz");
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(corrupt.error().message().starts_with("cPanel archive extraction failed: ")) << corrupt.error().message();
  // A failed extraction leaves nothing staged either.
  EXPECT_FALSE(fs::exists(paths.staging + "/corrupt.tar.gz"));
  // The first run of this test, which succeeded, must have cleaned up its staging folder as well.
  EXPECT_FALSE(fs::exists(paths.staging + "/backup.tar.gz"));
}

}  // namespace
}  // namespace qm
