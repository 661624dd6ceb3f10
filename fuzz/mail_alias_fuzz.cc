// Alias sources and destinations as a payload gives them: an accepted list
// is 1 to 10 distinct lower-case addresses, none of which can split the map
// line it is written into, and the source's Maildir stays below the store.
#include <cstdint>
#include <string>

#include "base/path.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "mail/mail_alias.h"
#include "mail/mailbox.h"

namespace {

bool mapSafe(std::string_view word) {
  for (unsigned char c : word) {
    if (c <= ' ' || c == 0x7f || c == ',' || c == ';' || c == ':') return false;
  }
  return !word.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string source = in.ConsumeRandomLengthString(128);
  const std::string destinations = in.ConsumeRemainingBytesAsString();

  if (auto list = qm::parseAliasDestinations(destinations)) {
    FUZZ_CHECK(!list->empty() && list->size() <= 10);
    for (std::size_t i = 0; i < list->size(); ++i) {
      const std::string& d = (*list)[i];
      FUZZ_CHECK(mapSafe(d) && qm::toLower(d) == d && qm::isMailAddress(d));
      for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK((*list)[j] != d);
    }
  }

  const std::string address = qm::toLower(qm::trimSpace(source));
  if (auto parts = qm::mailboxParts(address, "/var/vmail")) {
    FUZZ_CHECK(mapSafe(address) && qm::isMailAddress(address));
    FUZZ_CHECK(qm::isWithinPath("/var/vmail", parts->maildir) && qm::cleanPath(parts->maildir) != "/var/vmail");
    FUZZ_CHECK(mapSafe(qm::mailboxMapValue(*parts)));
  }
  return 0;
}
