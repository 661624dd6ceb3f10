// The Postfix queue listing and log the agent reads, and the queue ID a
// payload names: an ID accepted for postsuper is 5 to 32 hexadecimal
// characters once trimmed, so it can never read as an option or "ALL".
#include <cstdint>
#include <string>

#include "base/text.h"
#include "fuzz_support.h"
#include "mail/mail_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qm::fuzz::bytes(data, size);

  const qm::PostfixQueueCounts counts = qm::countPostfixQueue(text);
  FUZZ_CHECK(counts.queued >= 0 && counts.deferred >= 0);
  const qm::PostfixLogCounts log = qm::countPostfixLog(text);
  FUZZ_CHECK(log.saslFailures >= 0 && log.rejects >= 0);

  if (qm::validPostfixQueueID(text)) {
    std::string_view id = qm::trimSpace(text);
    FUZZ_CHECK(id.size() >= 5 && id.size() <= 32);
    FUZZ_CHECK(id.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos);
  }
  return 0;
}
