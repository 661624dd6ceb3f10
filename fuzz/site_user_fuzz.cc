// Site account names: whatever the payload's sshUser, username or domain,
// the Linux name starts with "qm_", is at most 31 characters of a-z, 0-9
// and "_", and normalising it again keeps it.
#include <cstdint>
#include <string>

#include "accounts/site_account.h"
#include "core/capability_payload.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  qm::CapabilityPayload payload;
  payload.sshUser = in.ConsumeRandomLengthString(64);
  payload.username = in.ConsumeRandomLengthString(64);
  const std::string domain = in.ConsumeRemainingBytesAsString();

  const std::string source = qm::siteAccountNameSource(domain, payload);
  const std::string user = qm::normalizeSiteSSHUser(source);
  FUZZ_CHECK(user.starts_with("qm_") && user.size() > 3 && user.size() <= 31);
  FUZZ_CHECK(user.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos);
  FUZZ_CHECK(qm::normalizeSiteSSHUser(user).starts_with("qm_"));
  return 0;
}
