/*
 * Runs Postfix's own queue tools and reads what they print. The listing has one source,
 * inspectPostfixQueue, while countPostfixQueue works on the text alone and starts no command.
 * Actions are looked up in a fixed table, and those aimed at a single message must pass the ID
 * check before postsuper starts.
 */
#include "base/regex.h"
#include "mail/mail_queue.h"

#include "base/text.h"

namespace qm {
namespace {

constexpr std::chrono::seconds kListLimit{30};
constexpr std::chrono::seconds kActionLimit{60};

struct QueueAction {
  std::string_view name;
  std::string_view option;  // empty: the whole queue (postqueue -f)
};

// Letter case matters to postsuper: -h puts a message on hold and -H releases it.
constexpr QueueAction kQueueActions[] = {
    {"flush", ""}, {"retry", "-r"}, {"delete", "-d"}, {"hold", "-h"}, {"release", "-H"},
};

std::string upperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

Result<std::string> inspectPostfixQueue() {
  RunOutput postqueue = runCommand(kListLimit, "postqueue", {"-p"});
  if (postqueue.ok()) return postqueue.output;
  RunOutput mailq = runCommand(kListLimit, "mailq", {});
  if (mailq.ok()) return mailq.output;
  return fail("postqueue -p failed: " + postqueue.error->message() + "; mailq failed: " + mailq.error->message());
}

PostfixQueueCounts countPostfixQueue(std::string_view listing) {
  // Matches the first line of an entry, such as '4F1A2B3C4D*  1234 Mon', with the mark after the
  // ID optional. Indented recipient lines do not match.
  static const RE2 entry("^[A-F0-9]{5,}[*!]?\\s+\\d+\\s+");
  PostfixQueueCounts counts;
  for (const std::string& line : splitOn(listing, '\n')) {
    if (partialMatch(line, entry)) {
      ++counts.queued;
      if (contains(line, "!")) ++counts.deferred;
    }
    // Lines below an entry are tested too: '(conversation with mx.example.org timed out)' adds to
    // deferred but not to queued.
    const std::string lower = toLower(line);
    if (contains(lower, "deferred") || contains(lower, "conversation with")) ++counts.deferred;
  }
  return counts;
}

bool validPostfixQueueID(std::string_view text) {
  static const RE2 id("^[A-F0-9]{5,32}$");
  // Only a copy is trimmed and upper-cased, the caller's text stays as it is. '4f1a2b' passes,
  // while 'ALL', which postsuper takes as every message, fails on its letters and its length.
  return fullMatch(upperAscii(trimSpace(text)), id);
}

Result<std::string> capabilityMailQueueInspect(CapabilityPayload) {
  std::string listing = QM_TRY(inspectPostfixQueue());
  if (trimSpace(listing).empty()) return std::string("Mail queue is empty");
  return listing;
}

Result<std::string> capabilityMailQueueAction(CapabilityPayload payload) {
  const std::string action(trimSpace(payload.action));
  const std::string id(trimSpace(payload.recordId));
  for (const QueueAction& known : kQueueActions) {
    if (action != known.name) continue;
    if (known.option.empty()) {
      RunOutput flush = runCommand(kActionLimit, "postqueue", {"-f"});
      if (!flush.ok()) return fail(*flush.error);
      return "Postfix queue flush requested. " + flush.output;
    }
    if (!validPostfixQueueID(id)) return fail("valid Postfix queue ID is required");
    // The ID goes on as sent: postsuper takes it in the case the listing shows.
    RunOutput done = runCommand(kActionLimit, "postsuper", {std::string(known.option), id});
    if (!done.ok()) return fail(*done.error);
    return "Postfix queue action " + action + " applied to " + id + ". " + done.output;
  }
  // Reached only when no name in the table matched, so no command has run.
  return fail("unsupported mail queue action: " + action);
}

}  // namespace qm
