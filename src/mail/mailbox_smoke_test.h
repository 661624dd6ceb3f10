// mailbox_smoke_test: proves one mailbox works end to end (folders, map
// lines, Postfix and Dovecot look-ups, and a real delivery into its inbox).
#pragma once

#include <chrono>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "base/confined_dir.h"
#include "base/error.h"
#include "core/capability_payload.h"
#include "mail/mailbox.h"

namespace qm {

// The first candidate that exists, is not a directory and has an execute bit;
// empty when none does.
std::string firstExecutablePath(std::span<const std::string> candidates);

// The test message, CRLF line ends, for the address at the given time.
std::string smokeTestMessage(std::string_view address, std::string_view domain, std::string_view token,
                             std::time_t now);

// Some regular file in the Maildir's new/ or cur/ holds the token. The
// Maildir is vmail's, so it is read through its descriptor and never
// follows a link.
bool maildirContainsToken(const ConfinedDir& maildir, std::string_view token);
bool waitForMaildirToken(const ConfinedDir& maildir, std::string_view token, std::chrono::seconds limit);

Result<std::string> capabilityMailboxSmokeTest(CapabilityPayload payload);
Result<std::string> mailboxSmokeTest(const CapabilityPayload& payload, const MailboxPaths& paths);

}  // namespace qm
