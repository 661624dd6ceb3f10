// Forwarding addresses: an alias line in the Postfix virtual alias map that
// sends one address on to up to ten others.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/capability_payload.h"
#include "mail/mail_maps.h"

namespace qm {

// Destinations separated by any mix of white space, commas and semicolons:
// 1 to 10 distinct lower-case addresses, in the order first given.
Result<std::vector<std::string>> parseAliasDestinations(std::string_view text);

Result<std::string> capabilityMailAliasUpdate(CapabilityPayload payload);
Result<std::string> capabilityMailAliasDelete(CapabilityPayload payload);
Result<std::string> mailAliasUpdate(const CapabilityPayload& payload, const MailMapFiles& files);
Result<std::string> mailAliasDelete(const CapabilityPayload& payload, const MailMapFiles& files);

}  // namespace qm
