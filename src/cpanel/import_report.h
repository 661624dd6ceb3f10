// The report of a cPanel import: one line per component step, the names
// found in the archive, and fixed next steps, written as indented JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct ImportComponentReport {
  std::string component;
  std::string status;  // "ready", "imported", "skipped" or "failed"
  std::string detail;
};

// The staging folder is gone when the report is read: paths found in the
// archive are shown as they stand in it ("cpmove-joe/mysql/shop.sql"), and
// "." for the archive's top level.
std::string archiveRelative(std::string_view stagingFolder, std::string_view path);

struct CpanelImportReport {
  std::string archive;
  std::string extractedTo;  // where the import put the site; empty in a dry run
  std::string accountRoot;  // inside the archive
  std::string domain;
  bool dryRun = false;
  std::string filesRoot;  // inside the archive
  std::vector<std::string> databases;
  std::int64_t dnsRecords = 0;
  std::vector<std::string> mailboxes;
  std::vector<std::string> aliases;
  std::vector<ImportComponentReport> components;
  std::vector<std::string> nextSteps;
};

// Two-space indentation, no trailing line feed; empty optional keys left out.
std::string cpanelImportReportJson(const CpanelImportReport& report);

}  // namespace qm
