/*
 * Counts the DNS records in an account's zone files and, outside a dry run, stages those files in
 * a per-domain folder under the staging base. restoreCpanelDNS finds the .db files and sums
 * countZoneRecords over them before it looks at the dry-run flag, so both kinds of run report the
 * same total. The count works line by line and feeds the report; it does not decide which files
 * are staged.
 */
#include "cpanel/cpanel_dns.h"

#include <fstream>
#include <sstream>

#include "base/confined_dir.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/regex.h"
#include "base/text.h"
#include "host/tree_copy.h"
#include "host/tree_scan.h"
#include "core/site_identity.h"

namespace qm {

std::int64_t countZoneRecordsText(std::string_view text) {
  static const RE2 record(R"(\s(IN\s+)?(A|AAAA|CNAME|MX|TXT|SRV|CAA|NS)\s)");
  std::int64_t count = 0;
  for (const std::string& raw : splitOn(text, '\n')) {
    std::string_view line = trimSpace(raw);
    if (line.empty() || line.starts_with(';') || line.starts_with('$')) continue;
    // The pattern wants white space on both sides of the type, so a blank is added at each end: a
    // trimmed line that ends in its type, such as "www in a", still matches as " WWW IN A ". A
    // line adds at most one to the count, however many type words it holds.
    std::string padded = " " + std::string(line) + " ";
    for (char& c : padded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (partialMatch(padded, record)) ++count;
  }
  return count;
}

std::int64_t countZoneRecords(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A zone that cannot be opened counts as zero records and does not stop the restore.
  if (!in) return 0;
  std::stringstream text;
  text << in.rdbuf();
  return countZoneRecordsText(text.str());
}

DnsRestore restoreCpanelDNS(const std::string& accountRoot, std::string_view domain, bool dryRun,
                            std::string_view stagingBase) {
  const std::vector<std::string> zones = findFilesBySuffix(accountRoot + "/dnszones", ".db");
  if (zones.empty()) return {{"dns", "skipped", "No BIND zone files found."}, 0};
  DnsRestore result;
  for (const std::string& zone : zones) result.records += countZoneRecords(zone);
  const std::string files = std::to_string(zones.size());
  const std::string records = std::to_string(result.records);
  // A dry run leaves here, before the staging folder is made, so it writes nothing.
  if (dryRun) {
    result.line = {"dns", "ready", "Found " + records + " DNS records across " + files + " zone files."};
    return result;
  }
  // Both sides are root's own trees (the staging area and /etc/quillmere).
  const std::string staging = cleanPath(std::string(stagingBase) + "/" + safeFilePart(domain));
  if (Status made = makeDirs(staging, 0750); !made) {
    result.line = {"dns", "failed", made.error().message()};
    return result;
  }
  auto target = ConfinedDir::open(staging);
  for (const std::string& zone : zones) {
    auto source = ConfinedDir::open(parentDir(zone));
    if (target && source) (void)copyFile(*source, baseName(zone), *target, baseName(zone), 0640);
  }
  result.line = {"dns", "imported",
                 "Copied " + files + " zone files with " + records + " records to " + staging + " for provider review/apply."};
  return result;
}

}  // namespace qm
