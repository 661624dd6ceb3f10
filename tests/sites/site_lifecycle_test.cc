// The checks that come before anything is written: which payload field names
// the site, and in which order the errors are reported.
#include "sites/site_lifecycle.h"

#include <gtest/gtest.h>

#include <functional>

namespace qm {
namespace {

using Handler = std::function<Result<std::string>(CapabilityPayload)>;

// Handlers take the payload by value, so each call works on its own copy and the table row stays
// as it was.
std::string errorOf(const Handler& handler, const CapabilityPayload& payload) {
  Result<std::string> r = handler(payload);
  return r ? "ok: " + *r : r.error().message();
}

// The runtime defaults to a valid one, so a row has to blank it on purpose to reach the "runtime
// is required" error.
CapabilityPayload payload(std::string domain, std::string hostname = "", std::string name = "",
                          std::string runtime = "nginx-nodejs") {
  CapabilityPayload p;
  p.domain = std::move(domain);
  p.hostname = std::move(hostname);
  p.name = std::move(name);
  p.runtime = std::move(runtime);
  return p;
}

// The functions read different fields. create_site looks at domain alone, even when hostname and
// name are valid, and add_domain checks the hostname being added, so a missing one is reported as
// a missing domain. site_status takes the first field that isn't blank, in the order domain,
// hostname, name, and doesn't move on if it is invalid: "bad_name" fails although the name is
// example.com. For site_runtime a bad domain is reported before a missing runtime.
TEST(SiteLifecycle, DomainErrorsComeFirst) {
  struct Case {
    const char* what;
    Handler handler;
    CapabilityPayload payload;
    // The complete message, including the rejected value exactly as it was given, line breaks too.
    std::string error;
  } cases[] = {
      {"create_site reads domain only", capabilityCreateSite, payload("", "example.com", "example.com"),
       "domain is required"},
      {"create_site bad domain", capabilityCreateSite, payload("Example.com:81"), "invalid domain: Example.com:81"},
      {"create_site injected", capabilityCreateSite, payload("example.com;\nroot /"),
       "invalid domain: example.com;\nroot /"},
      {"add_domain needs hostname", capabilityAddDomain, payload("example.com"), "domain is required"},
      {"add_domain bad hostname", capabilityAddDomain, payload("example.com", "www example.com"),
       "invalid domain: www example.com"},
      {"site_status all blank", capabilitySiteStatus, payload(" ", "\t", ""), "domain is required"},
      {"site_status takes hostname", capabilitySiteStatus, payload(" ", "bad_name", "example.com"),
       "invalid domain: bad_name"},
      {"site_status takes name last", capabilitySiteStatus, payload("", "", "x"), "invalid domain: x"},
      {"site_runtime bad domain before runtime", capabilitySiteRuntime, payload("bad", "", "", ""),
       "invalid domain: bad"},
      {"site_runtime needs runtime", capabilitySiteRuntime, payload("example.com", "", "", ""),
       "runtime is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.handler, c.payload), c.error) << c.what;
}

}  // namespace
}  // namespace qm
