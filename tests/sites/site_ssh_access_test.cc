#include "sites/site_ssh_access.h"

#include <gtest/gtest.h>

#include <functional>

#include "accounts/stand_ins.h"

namespace qm {
namespace {

TEST(SiteSshAccess, BadDomainsAreRefusedBeforeAnythingRuns) {
  struct Case {
    std::string domain, error;
  } cases[] = {{"", "domain is required"},
               {"../../etc", "invalid domain: ../../etc"},
               {"example.com:22", "invalid domain: example.com:22"},
               {"-oProxyCommand=x.com", "invalid domain: -oProxyCommand=x.com"}};
  for (const auto& c : cases) {
    test::StandIns tools;
    // Tools that would succeed make sure that the refusal comes from the domain check and not from
    // a failing command.
    tools.allSucceed();
    CapabilityPayload payload;
    payload.domain = c.domain;
    using Capability = std::function<Result<std::string>(CapabilityPayload)>;
    for (const Capability& capability : {Capability(capabilitySiteSSHAccess), Capability(capabilitySiteSSHDisable)}) {
      Result<std::string> r = capability(payload);
      ASSERT_FALSE(r) << c.domain;
      EXPECT_EQ(r.error().message(), c.error);
    }
    // Looked at after both calls, so neither may have started a tool.
    EXPECT_TRUE(tools.calls().empty());
  }
}

}  // namespace
}  // namespace qm
