#include "core/capability_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "base/base64.h"

namespace qm {
namespace {

using ::testing::StartsWith;

std::string command(std::string_view name, std::string_view json) {
  return "quillmere-agent capability " + std::string(name) + " --payload " + base64UrlEncode(json);
}

std::string errorOf(std::string_view text) {
  auto r = parseCapabilityCommand(text);
  return r ? "" : r.error().message();
}

TEST(CapabilityCommand, FormatAndNameChecks) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"quillmere-agent capability foo", "invalid capability command format"},
      {"quillmere-agent capability  foo --payload e30", "invalid capability command format"},
      {"quillmere-agent capability foo --payload e30 ", "invalid capability command format"},
      {"quillmere-agent capability foo --data e30", "invalid capability command format"},
      {"quillmere-agent capability\tfoo --payload e30", "invalid capability command format"},
      {"quillmere-agent capability Foo --payload e30", "invalid capability name"},
      {"quillmere-agent capability foo.bar --payload e30", "invalid capability name"},
      {"quillmere-agent capability foo --payload e30=", "decode capability payload: illegal base64 data at input byte 3"},
      {"quillmere-agent capability foo --payload e3+", "decode capability payload: illegal base64 data at input byte 2"},
      {"quillmere-agent capability foo --payload ", "parse capability payload: "},
      {command("foo", "{} x"), "parse capability payload: "},
      {command("foo", R"({"quotaGb":"5"})"), "parse capability payload: "},
      {command("foo", "[1]"), "parse capability payload: "},
  };
  for (const auto& c : cases) {
    std::string err = errorOf(c.text);
    EXPECT_THAT(err, StartsWith(c.error)) << c.text;
    EXPECT_FALSE(err.empty()) << c.text;
  }
}

TEST(CapabilityCommand, ReadsPayloadFields) {
  auto r = parseCapabilityCommand(command(
      "create_site", R"({"domain":"Example.com","QUOTAGB":5,"dryRun":true,"includes":["a"],
                        "env":{"K":"v"},"backupConfig":{"b":"c"},"unknown":[1,2],"ttl":-3})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "create_site");
  EXPECT_EQ(r->payload.domain, "Example.com");
  EXPECT_EQ(r->payload.quotaGb, 5);
  EXPECT_EQ(r->payload.ttl, -3);
  EXPECT_TRUE(r->payload.dryRun);
  EXPECT_EQ(r->payload.includes, std::vector<std::string>{"a"});
  EXPECT_EQ(r->payload.env.at("K"), "v");
  EXPECT_EQ(r->payload.backupConfig.at("b"), "c");
}

TEST(CapabilityCommand, APayloadThatBindsOneFieldTwiceIsRefused) {
  struct Case {
    std::string title, json, error;
  } cases[] = {
      {"folded spelling after the exact one", R"({"domain":"a.com","DOMAIN":"b.com"})",
       R"(parse capability payload: keys "domain" and "DOMAIN" both set field "domain")"},
      {"folded spelling first", R"({"Domain":"b.com","domain":"a.com"})",
       R"(parse capability payload: keys "Domain" and "domain" both set field "domain")"},
      {"the same key twice", R"({"domain":"a.com","domain":"b.com"})",
       R"(parse capability payload: duplicate key "domain")"},
      {"a key twice in a map", R"({"domain":"a.com","env":{"PATH":"/a","PATH":"/b"}})",
       R"(parse capability payload: duplicate key "PATH")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(errorOf(command("site_status", c.json)), c.error);
  }
  // Map keys that differ only in case are two entries, not one field twice.
  auto r = parseCapabilityCommand(command("x", R"({"env":{"Path":"/a","PATH":"/b"}})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->payload.env.size(), 2u);
}

TEST(CapabilityCommand, NullAndLineBrokenPayloads) {
  auto r = parseCapabilityCommand("quillmere-agent capability x --payload bnVsbA");  // null
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload.domain, "");
  std::string enc = base64UrlEncode(R"({"domain":"example.com"})");
  enc.insert(8, "\r\n");
  r = parseCapabilityCommand("quillmere-agent capability x --payload " + enc);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload.domain, "example.com");
}

TEST(CapabilityCommand, PayloadLimitIsExact) {
  // {"content":"xxx..."} padded to exactly the limit, then one byte more.
  std::string head = R"({"content":")", tail = R"("})";
  std::string exact = head + std::string(kCapabilityPayloadLimit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kCapabilityPayloadLimit);
  auto ok = parseCapabilityCommand(command("file_write", exact));
  ASSERT_TRUE(ok) << ok.error().message();
  std::string over = head + std::string(kCapabilityPayloadLimit + 1 - head.size() - tail.size(), 'x') + tail;
  EXPECT_EQ(errorOf(command("file_write", over)), "capability payload too large");
}

TEST(CapabilityCommand, DispatchAndNoop) {
  CapabilityTable table = {
      {"add_dns_record",
       [](CapabilityPayload p) { return capabilityNoop("DNS record accepted by control plane; external DNS "
                                                       "providers apply records outside the server agent.", p); }},
      {"echo_domain", [](CapabilityPayload p) -> Result<std::string> {
         p.domain += "!";  // a handler's changes stay its own
         return p.domain;
       }},
  };
  auto r = runCapability("quillmere-agent capability add_dns_record --payload e30", table);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            R"({"message":"DNS record accepted by control plane; external DNS providers apply records outside the server agent.","record":"","siteId":""})");
  r = runCapability(command("add_dns_record", R"({"recordId":"r<1>","siteId":"s&2"})"), table);
  EXPECT_EQ(*r, R"({"message":"DNS record accepted by control plane; external DNS providers apply records outside the server agent.","record":"r\u003c1\u003e","siteId":"s\u00262"})");
  EXPECT_EQ(*runCapability(command("echo_domain", R"({"domain":"a"})"), table), "a!");

  for (std::string name : {"dns:record", "no-such", "issue_ssl"}) {
    auto u = runCapability(command(name, "{}"), table);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), "unsupported capability: " + name);
  }
}

TEST(CapabilityCommand, SafeToken) {
  EXPECT_TRUE(safeToken("a_b:c-1"));
  EXPECT_FALSE(safeToken(""));
  EXPECT_FALSE(safeToken("aB"));
  EXPECT_FALSE(safeToken("a b"));
  EXPECT_FALSE(safeToken("a\n"));
}

TEST(CapabilityCommand, OversizedPayloadIsRefusedBeforeDecoding) {
  std::string limit(kCapabilityPayloadLimit - 2, ' ');
  std::string fits = base64UrlEncode(limit + "{}");
  std::string over = base64UrlEncode(limit + " {}");
  // Line breaks are skipped by the decoder and so do not count.
  std::string folded;
  for (std::size_t i = 0; i < fits.size(); i += 76) folded += fits.substr(i, 76) + "\r\n";
  std::string manyBreaks = "e30" + std::string(8 << 20, '\n');
  struct Case {
    std::string payload, error;
  } cases[] = {
      {fits, ""},
      {folded, ""},
      {manyBreaks, ""},
      {over, "capability payload too large"},
      {over + "!", "capability payload too large"},
      // Within the limit a bad character still names its place.
      {fits.substr(0, 100) + "!" + over, "decode capability payload: illegal base64 data at input byte 100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf("quillmere-agent capability x --payload " + c.payload), c.error) << c.payload.size();
  }

  // A huge payload costs nothing beyond its own text.
  std::string huge = "quillmere-agent capability x --payload " + std::string(300 << 20, 'A');
  struct rusage before{};
  getrusage(RUSAGE_SELF, &before);
  EXPECT_EQ(errorOf(huge), "capability payload too large");
  struct rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "peak resident memory grew (KiB)";
}

}  // namespace
}  // namespace qm
