// The BIND zone files of a cPanel account: counted, and staged for the
// operator to review and apply at the DNS provider (the agent serves no DNS).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cpanel/import_report.h"

namespace qm {

inline constexpr std::string_view kImportedDnsDir = "/etc/quillmere/imported-dns";

std::int64_t countZoneRecordsText(std::string_view text);
std::int64_t countZoneRecords(const std::string& path);

struct DnsRestore {
  ImportComponentReport line;
  std::int64_t records = 0;
};
DnsRestore restoreCpanelDNS(const std::string& accountRoot, std::string_view domain, bool dryRun,
                            std::string_view stagingBase = kImportedDnsDir);

}  // namespace qm
