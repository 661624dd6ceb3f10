#include "sites/config_values.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(ConfigValues, PlainPaths) {
  for (const char* ok : {"/var/www/quillmere/example.com/public", "/srv/app_1/rel@v+2", "/"}) {
    EXPECT_TRUE(isPlainConfigPath(ok)) << ok;
  }
  for (const char* bad : {"", "relative/path", "/var/www/x;\n    root /etc", "/a b", "/a{b}", "/a\"b", "/a$b",
                          "/a%b", "/a\\b", "/a#b", "/a'b", "/a\nb"}) {
    EXPECT_FALSE(isPlainConfigPath(bad)) << bad;
  }
  auto s = checkConfigPath("document root", "/x;y");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid document root: /x;y");
}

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

}  // namespace
}  // namespace qm
