// The domain files of a cPanel account (userdata/main, cp/<user>) and the
// names taken from an uploaded archive's file name: a domain found is a
// canonical one, and the staging folder's name is one safe element, never
// empty, "." or "..", since that folder is removed and rebuilt.
#include <cstdint>
#include <string>

#include "cpanel/cpanel_databases.h"
#include "cpanel/cpanel_import.h"
#include "fuzz_support.h"
#include "sites/config_values.h"

namespace {

bool safeElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string fileName = in.ConsumeRandomLengthString(128);
  const std::string payloadDomain = in.ConsumeRandomLengthString(128);
  const std::string text = in.ConsumeRemainingBytesAsString();

  const std::string domain = qm::parseDomainFromText(text);
  if (!domain.empty()) FUZZ_CHECK(qm::isCanonicalDomain(domain));

  FUZZ_CHECK(safeElement(qm::cpanelStagingName(fileName)));
  const std::string target = qm::cpanelTargetDomain(payloadDomain, domain, fileName);
  FUZZ_CHECK(safeElement(target));

  const std::string database = qm::normalizeImportedDBName(fileName);
  FUZZ_CHECK(!database.empty() && database.size() <= 48);
  FUZZ_CHECK(database.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos);
  return 0;
}
