#include "base/regex.h"
#include "certificates/ssl_readiness.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Names = std::vector<std::string>;

TEST(SslReadiness, NotesAndReadyNamesFromLookups) {
  const std::string server = "203.0.113.7";
  NameLookup failed{.name = "example.com", .failed = true, .error = "Name or service not known"};
  NameLookup matches{.name = "example.com", .addresses = {"198.51.100.1", "203.0.113.7"}};
  NameLookup elsewhere{.name = "www.example.com", .addresses = {"198.51.100.1", "198.51.100.2"}};
  NameLookup wwwHere{.name = "www.example.com", .addresses = {"203.0.113.7"}};
  // IPv6 addresses are named in the note; only the IPv4 address makes a name ready.
  NameLookup v6Only{.name = "www.example.com", .addresses = {"2001:db8::7"}};
  NameLookup mixed{.name = "www.example.com", .addresses = {"2001:db8::7", "203.0.113.7"}};
  // A prefix of the address is not the address.
  NameLookup prefix{.name = "www.example.com", .addresses = {"203.0.113.70"}};

  struct Case {
    std::vector<NameLookup> lookups;
    Names ready;
    std::string notes;
  } cases[] = {
      {{matches, wwwHere},
       {"example.com", "www.example.com"},
       "example.com: resolves to 203.0.113.7; www.example.com: resolves to 203.0.113.7"},
      {{matches, elsewhere},
       {"example.com"},
       "example.com: resolves to 203.0.113.7; www.example.com: resolves to 198.51.100.1,198.51.100.2, expected "
       "203.0.113.7"},
      {{failed, wwwHere},
       {"www.example.com"},
       "example.com: DNS lookup failed: Name or service not known; www.example.com: resolves to 203.0.113.7"},
      {{failed, prefix},
       {},
       "example.com: DNS lookup failed: Name or service not known; www.example.com: resolves to 203.0.113.70, "
       "expected 203.0.113.7"},
      {{matches, v6Only},
       {"example.com"},
       "example.com: resolves to 203.0.113.7; www.example.com: resolves to 2001:db8::7, expected 203.0.113.7"},
      {{mixed}, {"www.example.com"}, "www.example.com: resolves to 203.0.113.7"},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    SslReadiness got = readinessFromLookups(server, c.lookups);
    EXPECT_EQ(got.readyNames, c.ready) << c.notes;
    EXPECT_EQ(got.notes, c.notes);
  }
}

TEST(SslReadiness, NumericNamesLookUpToThemselvesInEveryFamily) {
  struct Case {
    std::string name;
    Names addresses;
  } cases[] = {
      {"203.0.113.7", {"203.0.113.7"}},
      {"2001:db8::7", {"2001:db8::7"}},
      {"2001:0DB8:0:0::0:7", {"2001:db8::7"}},
  };
  for (const Case& c : cases) {
    NameLookup got = lookupAddresses(c.name);
    EXPECT_FALSE(got.failed) << c.name << ": " << got.error;
    EXPECT_EQ(got.addresses, c.addresses) << c.name;
  }
}

TEST(SslReadiness, TokenIsPrefixAndSixteenHexDigits) {
  std::string a = newReadinessToken();
  std::string b = newReadinessToken();
  EXPECT_TRUE(fullMatch(a, RE2("quillmere-acme-[0-9a-f]{16}"))) << a;
  EXPECT_NE(a, b);
}

TEST(SslReadiness, AnswerNeedsStatus200AndTheTokenInItsFirstKilobyte) {
  const std::string token = "quillmere-acme-0123456789abcdef";
  struct Case {
    long status;
    std::string body;
    bool ok;
  } cases[] = {
      {200, token + "\n", true},
      {200, "x" + token, true},
      {200, "<html>welcome</html>", false},
      {200, std::string(1024 - token.size(), ' ') + token, true},
      {200, std::string(1025 - token.size(), ' ') + token, false},
      {404, token + "\n", false},
      {301, "", false},
  };
  for (const Case& c : cases) {
    Status got = checkReadinessAnswer(c.status, c.body, token);
    EXPECT_EQ(got.has_value(), c.ok) << c.status << " " << c.body.size();
    if (!got) {
      EXPECT_EQ(got.error().message(), "ACME challenge URL returned HTTP " + std::to_string(c.status) +
                                           " instead of the readiness token");
    }
  }
}

}  // namespace
}  // namespace qm
