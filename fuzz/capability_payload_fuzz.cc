// The JSON payload of a capability, carried as the encoded last field of
// the command line, and the rules that pick a site's domain and account
// name from it.
#include <cstdint>
#include <string>

#include "accounts/site_account.h"
#include "agent/capability_table.h"
#include "base/base64.h"
#include "base/json_reader.h"
#include "core/capability_command.h"
#include "core/capability_payload.h"
#include "fuzz_support.h"
#include "core/site_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static constexpr const char* kNames[] = {"add_dns_record", "delete_dns_record", "create_site"};
  const std::string name = kNames[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
  const std::string document = in.ConsumeRemainingBytesAsString();

  auto json = qm::parseJson(document);
  if (!json) return 0;
  auto payload = qm::readCapabilityPayload(*json);
  // The command line also refuses a document that names a key twice.
  const bool accepted = payload.has_value() && qm::parseJsonUniqueKeys(document).has_value();

  // The same document through the command line parses to the same record.
  const std::string command = std::string(qm::kCapabilityPrefix) + name + " --payload " + qm::base64UrlEncode(document);
  auto parsed = qm::parseCapabilityCommand(command);
  if (document.size() <= qm::kCapabilityPayloadLimit) FUZZ_CHECK(parsed.has_value() == accepted);
  if (!accepted) return 0;
  if (parsed) {
    FUZZ_CHECK(parsed->name == name);
    FUZZ_CHECK(parsed->payload.recordId == payload->recordId && parsed->payload.env == payload->env &&
               parsed->payload.includes == payload->includes && parsed->payload.ttl == payload->ttl);
  }
  if (name != "create_site") {
    auto answer = qm::capabilityTable().find(name)->second(*payload);
    FUZZ_CHECK(answer.has_value() && qm::parseJson(*answer).has_value());
  }

  const std::string domain = qm::payloadSiteDomain(*payload);
  const std::string root = qm::siteRoot(domain);
  FUZZ_CHECK(root.starts_with(std::string(qm::kSitesBaseDir) + "/"));
  const std::string user =
      qm::normalizeSiteSSHUser(qm::siteAccountNameSource(domain, qm::accountRequestOf(*payload)));
  FUZZ_CHECK(qm::isSiteUserName(user));
  return 0;
}
