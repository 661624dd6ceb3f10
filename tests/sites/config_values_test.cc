/*
 * Checks the tests a value must pass before it goes into a generated configuration file. Paths and
 * domains have yes-or-no predicates, and check functions that turn a refusal into an error quoting
 * the value. A broader check goes over a list of values for one file and refuses control
 * characters.
 */
#include "sites/config_values.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(ConfigValues, PlainPaths) {
  for (const char* ok : {"/var/www/quillmere/example.com/public", "/srv/app_1/rel@v+2", "/"}) {
    EXPECT_TRUE(isPlainConfigPath(ok)) << ok;
  }
  // Beyond being absolute, a path must be free of characters with a meaning in nginx or systemd
  // files, such as a semicolon, braces, a dollar or a percent sign.
  for (const char* bad : {"", "relative/path", "/var/www/x;\n    root /etc", "/a b", "/a{b}", "/a\"b", "/a$b",
                          "/a%b", "/a\\b", "/a#b", "/a'b", "/a\nb"}) {
    EXPECT_FALSE(isPlainConfigPath(bad)) << bad;
  }
  auto s = checkConfigPath("document root", "/x;y");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid document root: /x;y");
}

// The predicate does not repair its input: capitals and outer spaces are refused, so callers must
// normalize a name first.
TEST(ConfigValues, CanonicalDomains) {
  EXPECT_TRUE(isCanonicalDomain("example.com"));
  EXPECT_TRUE(isCanonicalDomain("www.example.com"));
  EXPECT_FALSE(isCanonicalDomain("Example.com"));
  EXPECT_FALSE(isCanonicalDomain(" example.com"));
  EXPECT_FALSE(isCanonicalDomain("example.com; return 200"));
  EXPECT_FALSE(isCanonicalDomain("example.com\nExecStart=/bin/sh"));
  auto s = checkCanonicalDomain("a b.com");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid domain: a b.com");
}

TEST(ConfigValues, ControlCharactersAreRefusedInEveryValue) {
  const char* file = "/etc/systemd/system/quillmere-site-example.com.service";
  // Spaces, quotes, shell operators and non-ASCII letters are allowed here; this check is looser
  // than the one for paths.
  EXPECT_TRUE(checkConfigValues(file, {"qm_example_com", "/var/www/quillmere/example.com/.quillmere/deployments/r1",
                                       "npm run start && echo 'it''s'", "bücher"}));
  // The error shows the value quoted and escaped, so a newline appears as \n and cannot break the
  // message into lines. The length 3 is given because a plain literal would end at the zero byte.
  struct Case {
    std::string value;
    std::string shown;
  } cases[] = {
      {"/d/x\nUser=root\nGroup=root", "\"/d/x\\nUser=root\\nGroup=root\""},
      {"/d/x\rUser=root", "\"/d/x\\rUser=root\""},
      {"a\tb", "\"a\\tb\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"a\x7f", "\"a\\x7f\""},
  };
  for (const Case& c : cases) {
    // The bad value may stand anywhere among good ones.
    auto got = checkConfigValues(file, {"qm_example_com", c.value, "/srv"});
    ASSERT_FALSE(got) << c.shown;
    EXPECT_EQ(got.error().message(), std::string(file) + ": value holds a control character: " + c.shown);
  }
}

}  // namespace
}  // namespace qm
