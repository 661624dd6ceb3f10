// The outbound mail reputation policy: a sender access table of suspended
// senders, Postfix restrictions, rate limits and the Rspamd milter, and the
// Rspamd settings outbound filtering relies on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/capability_payload.h"
#include "mail/mail_maps.h"

namespace qm {

inline constexpr std::string_view kDefaultSuspensionReason =
    "Outbound mail temporarily paused by quillMere reputation policy";

struct MailPolicySender {
  std::string domain;
  std::string mailbox;
  std::string reason;
};

struct MailSecurityPolicy {
  std::int64_t mailboxHourlyLimit = 60;
  std::int64_t domainDailyLimit = 500;
  std::int64_t newMailboxDailyLimit = 50;
  std::vector<MailPolicySender> suspendedSenders;
};

// Where the policy lands; tests move every path below a temporary directory.
struct MailPolicyPaths {
  MailMapFiles maps;
  std::string rspamdLocalDir = "/etc/rspamd/local.d";
  // Group of a new sender access file, so Postfix can read it; empty leaves
  // the agent's own.
  std::string senderAccessGroup = "postfix";
  std::string senderAccess() const { return maps.dir + "/postfix-sender-access"; }
  std::string actionsConf() const { return rspamdLocalDir + "/actions.conf"; }
  std::string milterHeadersConf() const { return rspamdLocalDir + "/milter_headers.conf"; }
};

// The payload's value: blank means the defaults; limits below 1 take theirs.
Result<MailSecurityPolicy> parseMailSecurityPolicy(std::string_view value);

// The table's lines in byte order; invalid senders are left out.
std::vector<std::string> senderAccessLines(const MailSecurityPolicy& policy);
// The lines joined, with a final line feed ("\n" alone when there are none).
std::string senderAccessText(const std::vector<std::string>& lines);

// Postfix main settings, name and value, in the order they are applied.
std::vector<std::pair<std::string, std::string>> postfixPolicySettings(const MailSecurityPolicy& policy,
                                                                       std::string_view senderAccessPath);

std::string rspamdActionsConf();
std::string rspamdMilterHeadersConf();

Status writeRspamdOutboundPolicy();
Status writeRspamdOutboundPolicy(const MailPolicyPaths& paths);

Result<std::string> capabilityMailSecurityPolicyApply(CapabilityPayload payload);
Result<std::string> mailSecurityPolicyApply(const CapabilityPayload& payload, const MailPolicyPaths& paths);

}  // namespace qm
