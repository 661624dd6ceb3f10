// The Postfix queue and the daily anti-spam check: the queue listing and its
// counts, actions on one validated queue ID, and the health findings built
// from the queue, the filter services and Postfix's log.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/capability_payload.h"
#include "host/runner.h"

namespace qm {

// The listing of postqueue -p, or of mailq when that fails.
Result<std::string> inspectPostfixQueue();

struct PostfixQueueCounts {
  int queued = 0;
  int deferred = 0;
};
PostfixQueueCounts countPostfixQueue(std::string_view listing);

// 5 to 32 hexadecimal characters once trimmed and upper-cased; nothing else
// may reach postsuper, which would read "-d ALL" as an option.
bool validPostfixQueueID(std::string_view text);

struct PostfixLogCounts {
  int saslFailures = 0;
  int rejects = 0;
};
// Non-overlapping, in any letter case. Postfix names the mechanism in the
// failure line ("SASL LOGIN authentication failed"); the bare form counts too.
PostfixLogCounts countPostfixLog(std::string_view log);

// What the anti-spam check gathered from the host.
struct SpamCheckInputs {
  Result<std::string> queue;  // the listing, or the error of the read after the restart
  RunOutput rspamd;           // systemctl is-active rspamd
  RunOutput clamav;           // the last ClamAV unit check run
  std::string postfixLog;     // the last 24 hours, whether or not journalctl failed
};

// The summary when nothing is found; otherwise an error with the summary and
// the findings in the order raised.
Result<std::string> spamCheckReport(const SpamCheckInputs& inputs);

Result<std::string> capabilityMailQueueInspect(CapabilityPayload payload);
Result<std::string> capabilityMailQueueAction(CapabilityPayload payload);
Result<std::string> capabilityMailSpamCheck(CapabilityPayload payload);

}  // namespace qm
