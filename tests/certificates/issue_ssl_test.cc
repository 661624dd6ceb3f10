#include "certificates/issue_ssl.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using Names = std::vector<std::string>;

TEST(IssueSsl, CertbotArgumentsInOrder) {
  const Names head = {"certonly", "--webroot", "-w", "/var/www/quillmere-acme", "--expand"};
  const Names tail = {"--non-interactive", "--agree-tos", "--register-unsafely-without-email"};
  struct Case {
    Names ready;
    Names names;
  } cases[] = {
      {{"example.com", "www.example.com"}, {"-d", "example.com", "-d", "www.example.com"}},
      {{"www.example.com"}, {"-d", "www.example.com"}},
  };
  for (const Case& c : cases) {
    Names want = head;
    want.insert(want.end(), c.names.begin(), c.names.end());
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(certbotArguments(c.ready), want);
  }
}

}  // namespace
}  // namespace qm
