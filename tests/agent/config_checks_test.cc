#include "agent/config_checks.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(CheckControlPlaneUrl, AcceptsHttpAndHttpsWithAHost) {
  struct Case {
    std::string url;
    std::string scheme;
    std::string host;
    bool loopback;
  } cases[] = {
      {"https://panel.example.com", "https", "panel.example.com", false},
      {"HTTPS://Panel.Example.com:8443/api", "https", "Panel.Example.com", false},
      {"http://127.0.0.1:8080", "http", "127.0.0.1", true},
      {"http://127.10.0.3", "http", "127.10.0.3", true},
      {"http://localhost:9000/", "http", "localhost", true},
      {"http://agent.localhost", "http", "agent.localhost", true},
      {"http://[::1]:8080", "http", "::1", true},
      {"http://[2001:db8::1]/x", "http", "2001:db8::1", false},
      {"http://user:pw@10.0.0.5:80", "http", "10.0.0.5", false},
      {"http://127.0.0.1.example.com", "http", "127.0.0.1.example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<UrlFacts> facts = checkControlPlaneUrl(c.url);
    ASSERT_TRUE(facts) << facts.error().message();
    EXPECT_EQ(facts->scheme, c.scheme);
    EXPECT_EQ(facts->host, c.host);
    EXPECT_EQ(facts->loopback, c.loopback);
  }
}

TEST(CheckControlPlaneUrl, RefusesWhatNoRequestCouldUse) {
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"panel.example.com", "control plane url \"panel.example.com\" has no scheme: want http:// or https://"},
      {"ftp://panel.example.com", "control plane url scheme \"ftp\" is not http or https"},
      {"://panel.example.com", "control plane url scheme \"\" is not http or https"},
      {"https://", "control plane url has no host"},
      {"https:///path", "control plane url has no host"},
      {"https://user@:443", "control plane url has no host"},
      {"https://cp:", "control plane url has an empty port"},
      {"https://cp:0", "control plane url port \"0\" is not a number from 1 to 65535"},
      {"https://cp:65536", "control plane url port \"65536\" is not a number from 1 to 65535"},
      {"https://cp:80x", "control plane url port \"80x\" is not a number from 1 to 65535"},
      {"http://[::1", "control plane url has an unclosed [ in its host"},
      {"http://[::1]x", "control plane url has text after its [host]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<UrlFacts> facts = checkControlPlaneUrl(c.url);
    ASSERT_FALSE(facts);
    EXPECT_EQ(facts.error().message(), c.error);
  }
}

TEST(PlainHttpWarning, OnlyForPlainHttpBeyondThisMachine) {
  struct Case {
    std::string url;
    bool warns;
  } cases[] = {{"http://panel.example.com", true}, {"http://10.0.0.5:8080", true}, {"https://panel.example.com", false},
               {"http://127.0.0.1:8080", false}, {"http://localhost", false},      {"http://[::1]:80", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<UrlFacts> facts = checkControlPlaneUrl(c.url);
    ASSERT_TRUE(facts);
    std::string warning = plainHttpWarning(*facts);
    EXPECT_EQ(!warning.empty(), c.warns);
    if (c.warns) {
      EXPECT_EQ(warning, "control plane url uses plain http to " + facts->host +
                             ": the agent token and every task travel unencrypted; use https");
    }
  }
}

TEST(CheckPollSeconds, AtLeastOneSecond) {
  for (std::int64_t ok : {1, 15, 86400}) EXPECT_TRUE(checkPollSeconds(ok)) << ok;
  for (std::int64_t bad : {0, -1, -3600}) {
    Status s = checkPollSeconds(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().message(), "poll interval " + std::to_string(bad) + " s is too short: at least 1 s");
  }
}

}  // namespace
}  // namespace qm
