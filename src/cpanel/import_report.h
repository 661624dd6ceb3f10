// The report of a cPanel import: one line per component step, the names
// found in the archive, and fixed next steps, written as indented JSON.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm {

struct ImportComponentReport {
  std::string component;
  std::string status;  // "ready", "imported", "skipped" or "failed"
  std::string detail;
};

struct CpanelImportReport {
  std::string archive;
  std::string extractedTo;
  std::string accountRoot;
  std::string domain;
  bool dryRun = false;
  std::string filesRoot;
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
