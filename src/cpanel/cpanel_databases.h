// The MySQL dumps of a cPanel account, each loaded into a database named
// after it, and the WordPress database user taken from wp-config.php.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/confined_dir.h"
#include "base/error.h"
#include "cpanel/import_report.h"

namespace qm {

// Lower-case a-z, 0-9 and "_" runs, at most 48 characters, never empty.
std::string normalizeImportedDBName(std::string_view stem);

struct DatabaseRestore {
  std::vector<ImportComponentReport> lines;
  std::vector<std::string> names;    // in dump order, also for failed dumps
  std::vector<std::string> claimed;  // the site's databases the dumps went to
};
// Each dump goes only into a database of site: refused for reserved names,
// for databases of another site or of none, loaded through a DumpLoader.
// Lines name a dump by its place in the archive (below stagingFolder).
DatabaseRestore restoreCpanelDatabases(const std::string& stagingFolder, const std::string& accountRoot,
                                       const std::string& site, bool dryRun);

// The define() values of a wp-config.php text; quoted values are read as
// PHP reads them (\' or \" and \\ unescaped), a later definition wins.
std::map<std::string, std::string> parseWordPressConfigText(std::string_view text);
Result<std::map<std::string, std::string>> parseWordPressConfig(const ConfinedDir& publicDir);

// The wp-config.php account, only for a database of the site (one this import
// claimed, or one the records bind to the site), and only when the account
// is new or already the site's.
ImportComponentReport ensureImportedWordPressDatabaseUser(const ConfinedDir& publicDir, const std::string& site,
                                                          const std::vector<std::string>& claimedDatabases);

}  // namespace qm
