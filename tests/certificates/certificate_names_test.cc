#include "certificates/certificate_names.h"

#include <gtest/gtest.h>

#include <set>

namespace qm {
namespace {

using Names = std::vector<std::string>;

TEST(CertificateNames, ApexAndCandidates) {
  struct Case {
    const char* domain;
    bool apex;
    Names candidates;
  } cases[] = {
      {"example.com", true, {"example.com", "www.example.com"}},
      {"www.example.com", false, {"www.example.com"}},
      {"shop.example.com", false, {"shop.example.com"}},
      {"example.co.uk", false, {"example.co.uk"}},
      {"www.io", true, {"www.io"}},  // begins with "www." only as a label of its own
      {"wwwshop.io", true, {"wwwshop.io", "www.wwwshop.io"}},
      {".com", false, {".com"}},
      {"example.", false, {"example."}},
      {"example", false, {"example"}},
      {"a..b", false, {"a..b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isLikelyApexDomain(c.domain), c.apex) << c.domain;
    EXPECT_EQ(certificateDomainCandidates(c.domain), c.candidates) << c.domain;
  }
}

TEST(CertificateNames, LiveNameFollowsTheFirstReadyName) {
  struct Case {
    Names ready;
    std::set<std::string> live;  // names with a live directory after certbot
    std::string want;
  } cases[] = {
      {{"example.com", "www.example.com"}, {"example.com"}, "example.com"},
      {{"example.com"}, {"example.com", "www.example.com"}, "example.com"},
      // Only the www name was ready: certbot named the certificate after it.
      {{"www.example.com"}, {"www.example.com"}, "www.example.com"},
      // An older certificate of the domain does not win over the new one.
      {{"www.example.com"}, {"example.com", "www.example.com"}, "www.example.com"},
      // Nothing under the new name: the domain's certificate, where there is one.
      {{"www.example.com"}, {"example.com"}, "example.com"},
      {{"www.example.com"}, {}, "www.example.com"},
      {{}, {}, "example.com"},
  };
  for (const Case& c : cases) {
    auto hasLive = [&](std::string_view name) { return c.live.contains(std::string(name)); };
    EXPECT_EQ(certificateNameFor("example.com", c.ready, hasLive), c.want)
        << testing::PrintToString(c.ready) << " " << testing::PrintToString(c.live);
  }
}

}  // namespace
}  // namespace qm
