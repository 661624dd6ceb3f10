// cpanel_import: unpacks a cPanel account backup from the imports folder,
// finds the account and its domain, and imports (or, in a dry run, only
// inspects) its files, databases, zones and mail, answering with a report.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/capability_payload.h"
#include "cpanel/import_report.h"

namespace qm {

struct CpanelImportPaths {
  std::string imports = "/var/backups/quillmere/imports";
  std::string staging = "/var/backups/quillmere/imported";
};

// The staging folder's name for an archive file name.
std::string cpanelStagingName(std::string_view archiveFileName);
// The staging folder itself or its first subdirectory holding homedir,
// mysql or dnszones.
std::string detectCpanelAccountRoot(const std::string& stagingFolder);
// A normalised domain from a "main_domain:"-style line, or "".
std::string parseDomainFromText(std::string_view text);
std::string parseDomainFromFile(const std::string& path);
std::string detectCpanelDomain(const std::string& accountRoot);
// The payload's domain, else the archive's, else "<file name>.imported".
std::string cpanelTargetDomain(std::string_view payloadDomain, std::string_view archiveDomain,
                               std::string_view archiveFileName);

CpanelImportReport importCpanelComponents(const std::string& archive, const std::string& stagingFolder,
                                          const CapabilityPayload& payload);

Result<std::string> capabilityCpanelImport(CapabilityPayload payload);
Result<std::string> cpanelImport(const CapabilityPayload& payload, const CpanelImportPaths& paths);

}  // namespace qm
