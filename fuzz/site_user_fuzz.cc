// Site account names: whatever the request's sshUser, username or domain,
// the Linux name starts with "qm_", is at most 31 characters of a-z, 0-9
// and "_", has the shape the site-account record takes, and normalising it
// again keeps the prefix.
#include <cstdint>
#include <string>

#include "accounts/site_account.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  qm::AccountRequest request;
  request.sshUser = in.ConsumeRandomLengthString(64);
  request.username = in.ConsumeRandomLengthString(64);
  const std::string domain = in.ConsumeRemainingBytesAsString();

  const std::string source = qm::siteAccountNameSource(domain, request);
  const std::string user = qm::normalizeSiteSSHUser(source);
  FUZZ_CHECK(user.starts_with("qm_") && user.size() > 3 && user.size() <= 31);
  FUZZ_CHECK(user.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos);
  FUZZ_CHECK(qm::isSiteUserName(user));
  FUZZ_CHECK(qm::normalizeSiteSSHUser(user).starts_with("qm_"));
  return 0;
}
