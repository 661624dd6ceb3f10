/*
 * Gathers the state of the mail system and judges it against fixed thresholds.
 * capabilityMailSpamCheck runs the commands and packs their results into SpamCheckInputs;
 * spamCheckReport then works on those inputs alone, so it can be exercised without a mail host. A
 * source that fails does not stop the check: the report is still built from the rest. The outcome
 * is a summary line, returned as a success when nothing stands out and inside an error otherwise.
 */
#include <vector>

#include "base/regex.h"
#include "base/text.h"
#include "mail/mail_queue.h"

namespace qm {
namespace {

constexpr std::chrono::seconds kRestartLimit{30};
constexpr std::chrono::seconds kCheckLimit{20};

// Each limit is the highest count still accepted: 100 queued messages raise nothing, 101 raise a
// finding.
constexpr int kQueuedThreshold = 100;
constexpr int kDeferredThreshold = 25;
constexpr int kSaslThreshold = 20;
constexpr int kRejectThreshold = 200;

// The whole word is compared because 'inactive' also contains 'active'.
bool unitActive(const RunOutput& check) { return check.ok() && trimSpace(check.output) == "active"; }

RunOutput isActive(std::string_view unit) {
  return runCommand(kCheckLimit, "systemctl", {"is-active", std::string(unit)});
}

int countMatches(std::string_view text, const RE2& pattern) {
  // The view shrinks from the front past each match, so no text is counted twice. The loop ends
  // because the patterns used here match at least one character.
  std::string_view rest = text;
  int count = 0;
  while (findAndConsume(rest, pattern)) ++count;
  return count;
}

}  // namespace

PostfixLogCounts countPostfixLog(std::string_view log) {
  // A mechanism name is one word such as PLAIN, LOGIN, CRAM-MD5 or SCRAM-SHA-256.
  static const RE2 sasl("sasl (?:[a-z0-9_-]+ )?authentication failed");
  static const RE2 reject("reject:");
  // The patterns are lower case, so the log must be too. 'NOQUEUE: reject: RCPT' and
  // 'milter-reject: END-OF-MESSAGE' each add one reject.
  const std::string lower = toLower(log);
  return {.saslFailures = countMatches(lower, sasl), .rejects = countMatches(lower, reject)};
}

Result<std::string> spamCheckReport(const SpamCheckInputs& inputs) {
  std::vector<std::string> findings;
  // Stays empty when the queue could not be read. The counts are then 0, so the queue thresholds
  // stay quiet and the finding below is what tells this from an empty queue.
  std::string_view listing;
  if (inputs.queue) {
    listing = *inputs.queue;
  } else {
    findings.push_back("Postfix queue could not be inspected after automatic retry: " +
                       inputs.queue.error().message());
  }
  const PostfixQueueCounts queue = countPostfixQueue(listing);
  if (queue.queued > kQueuedThreshold) {
    findings.push_back("mail queue has " + std::to_string(queue.queued) + " messages, above safe threshold " +
                       std::to_string(kQueuedThreshold));
  }
  if (queue.deferred > kDeferredThreshold) {
    findings.push_back("mail queue has " + std::to_string(queue.deferred) +
                       " deferred messages, above safe threshold " + std::to_string(kDeferredThreshold));
  }
  if (!unitActive(inputs.rspamd)) {
    findings.push_back("Rspamd is not active; outbound spam filtering may be unavailable");
  }
  if (!unitActive(inputs.clamav)) {
    findings.push_back("ClamAV daemon is not active; malware attachment scanning may be unavailable");
  }
  const PostfixLogCounts log = countPostfixLog(inputs.postfixLog);
  if (log.saslFailures > kSaslThreshold) {
    findings.push_back("Postfix logged " + std::to_string(log.saslFailures) +
                       " SASL authentication failures in the last 24 hours");
  }
  if (log.rejects > kRejectThreshold) {
    findings.push_back("Postfix logged " + std::to_string(log.rejects) + " rejected mail attempts in the last 24 hours");
  }

  // Built whether or not there are findings. The unit states are shown as systemctl printed them,
  // for example 'rspamd=inactive'.
  std::string summary = "daily anti-spam check: queue=" + std::to_string(queue.queued) +
                        " deferred=" + std::to_string(queue.deferred) +
                        " sasl_auth_failures=" + std::to_string(log.saslFailures) +
                        " rejects=" + std::to_string(log.rejects) +
                        " rspamd=" + std::string(trimSpace(inputs.rspamd.output)) +
                        " clamav=" + std::string(trimSpace(inputs.clamav.output));
  if (findings.empty()) return summary;
  // Findings make the result an error, with each on its own line after '- '; the counts stay in
  // front so that they are not lost.
  return fail(summary + "\nfindings:\n- " + join(findings, "\n- "));
}

Result<std::string> capabilityMailSpamCheck(CapabilityPayload) {
  Result<std::string> queue = inspectPostfixQueue();
  if (!queue) {
    // The one corrective act: a stuck Postfix often answers again after a restart.
    (void)runCommand(kRestartLimit, "systemctl", {"restart", "postfix"});
    // The second reading replaces the first, error included, and there is no third attempt.
    queue = inspectPostfixQueue();
  }
  RunOutput rspamd = isActive("rspamd");
  RunOutput clamav = isActive("clamav-daemon");
  // The ClamAV unit has a different name on some distributions. The second answer replaces the
  // first even when it is not active either, so the summary shows the state of clamd@scan in that
  // case.
  if (!unitActive(clamav)) clamav = isActive("clamd@scan");
  RunOutput journal =
      runCommand(kCheckLimit, "journalctl", {"-u", "postfix", "--since", "24 hours ago", "--no-pager"});
  // The journal's exit status is not looked at: whatever it printed is counted, and no output
  // counts as no failures and no rejects.
  return spamCheckReport({.queue = std::move(queue),
                          .rspamd = std::move(rspamd),
                          .clamav = std::move(clamav),
                          .postfixLog = std::move(journal.output)});
}

}  // namespace qm
