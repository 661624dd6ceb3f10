#include "cpanel/cpanel_databases.h"

#include <algorithm>
#include <optional>

#include "base/path.h"
#include "base/text.h"
#include "cpanel/dump_loader.h"
#include "databases/credentials_file.h"
#include "databases/database_names.h"
#include "databases/mysql_client.h"
#include "host/runner.h"
#include "host/tree_scan.h"

namespace qm {
namespace {

ImportComponentReport line(std::string status, std::string detail) {
  return {"database", std::move(status), std::move(detail)};
}

std::string stemOf(const std::string& path) {
  std::string name = baseName(path);
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// A dump may load only into a database of the import's own site: one that
// this site's earlier import or request made, or a new one, which is then
// recorded as the site's. The line that refuses it, or nothing.
std::optional<ImportComponentReport> claimDatabase(const std::string& database, const std::string& dump,
                                                   const std::string& site, std::vector<DatabaseCredentials>& records) {
  auto refused = [&](const std::string& why) { return line("skipped", why + "; dump " + dump + " was not loaded."); };
  auto failed = [&](const std::string& why) { return line("failed", "Create " + database + " failed: " + why); };
  if (isReservedDatabaseName(database)) return refused("Database " + database + " is reserved");
  for (const DatabaseCredentials& r : records) {
    if (r.database != database) continue;
    if (r.site == site) return std::nullopt;
    return refused("Database " + database + " belongs to another site");
  }
  RunOutput found = runAdminStatements("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " +
                                       mysqlString(database) + ";\n");
  if (!found.ok()) return failed(found.error->message() + "\n" + found.output);
  if (trimSpace(found.output) != "0") {
    return refused("Database " + database + " already exists and does not belong to " + site);
  }
  RunOutput created = runAdminStatements("CREATE DATABASE " + mysqlIdentifier(database) + ";\n");
  if (!created.ok()) return failed(created.error->message() + "\n" + created.output);
  DatabaseCredentials record{database, "", "", "mariadb", site};
  if (auto written = writeCredentialsFile(kDatabaseCredentialsDir, record); !written) {
    return failed(written.error().message());
  }
  records.push_back(std::move(record));
  return std::nullopt;
}

}  // namespace

std::string normalizeImportedDBName(std::string_view stem) {
  std::string out = identifierCharacters(stem);
  if (out.empty()) return "imported_database";
  if (out.size() > 48) out.resize(48);
  return out;
}

DatabaseRestore restoreCpanelDatabases(const std::string& stagingFolder, const std::string& accountRoot,
                                       const std::string& site, bool dryRun) {
  DatabaseRestore result;
  const std::vector<std::string> dumps = findFilesBySuffix(accountRoot + "/mysql", ".sql");
  if (dumps.empty()) {
    result.lines.push_back({"databases", "skipped", "No MySQL/MariaDB .sql dumps found."});
    return result;
  }
  const bool haveClient = dryRun || mysqlClientInstalled();
  std::vector<DatabaseCredentials> records;
  std::optional<Result<DumpLoader>> loader;
  for (const std::string& staged : dumps) {
    const std::string dump = archiveRelative(stagingFolder, staged);
    const std::string name = normalizeImportedDBName(stemOf(staged));
    result.names.push_back(name);
    if (dryRun) {
      // The real run refuses these whatever the server holds: say so now.
      if (isReservedDatabaseName(name)) {
        result.lines.push_back(
            line("skipped", "Database " + name + " is reserved; dump " + dump + " would not be loaded."));
      } else {
        result.lines.push_back(line("ready", "Found dump " + dump + " for database " + name + "."));
      }
      continue;
    }
    if (!haveClient) {
      result.lines.push_back(line("skipped", "mysql client not installed; dump " + dump + " was not loaded."));
      continue;
    }
    if (!loader) {
      records = readCredentialsFiles(kDatabaseCredentialsDir);
      loader.emplace(DumpLoader::open(site));
    }
    if (auto refused = claimDatabase(name, dump, site, records)) {
      result.lines.push_back(std::move(*refused));
      continue;
    }
    if (std::find(result.claimed.begin(), result.claimed.end(), name) == result.claimed.end()) {
      result.claimed.push_back(name);
    }
    if (!*loader) {
      result.lines.push_back(line("failed", "Import " + name + " failed: " + (*loader).error().message()));
      continue;
    }
    if (Status granted = (**loader).grant(name); !granted) {
      result.lines.push_back(line("failed", "Import " + name + " failed: " + granted.error().message()));
      continue;
    }
    RunOutput loaded = (**loader).load(staged, name);
    if (!loaded.ok()) {
      result.lines.push_back(line("failed", "Import " + name + " failed: " + loaded.error->message() + "\n" + loaded.output));
      continue;
    }
    result.lines.push_back(line("imported", "Imported " + name + " from " + dump + "."));
  }
  return result;
}

}  // namespace qm
