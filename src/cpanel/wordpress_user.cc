#include <algorithm>

#include "base/regex.h"
#include "base/text.h"
#include "cpanel/cpanel_databases.h"
#include "cpanel/dump_loader.h"
#include "databases/credentials_file.h"
#include "databases/database_names.h"
#include "databases/database_statements.h"
#include "databases/managed_names.h"
#include "databases/mysql_client.h"
#include "host/runner.h"

namespace qm {
namespace {

constexpr std::size_t kConfigLimit = 4 * 1024 * 1024;

ImportComponentReport wordpress(std::string status, std::string detail) {
  return {"wordpress", std::move(status), std::move(detail)};
}

// PHP unescapes only the quote that delimits the string and the backslash.
std::string phpUnquote(std::string_view body, char quote) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size() && (body[i + 1] == quote || body[i + 1] == '\\')) {
      out += body[++i];
    } else {
      out += body[i];
    }
  }
  return out;
}

// A MySQL/MariaDB database whose record names the site.
bool recordedForSite(const ManagedNames& names, std::string_view database, std::string_view site) {
  for (const DatabaseCredentials& r : names.databases) {
    if (r.database == database && r.site == site && engineFamily(r.engine) == "mysql") return true;
  }
  return false;
}

std::string valueOf(const std::map<std::string, std::string>& config, const char* name) {
  auto it = config.find(name);
  return it == config.end() ? "" : it->second;
}

}  // namespace

std::map<std::string, std::string> parseWordPressConfigText(std::string_view text) {
  static const RE2 pattern(
      R"re(define\s*\(\s*['"]([^'"]+)['"]\s*,\s*(?:'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)")\s*\))re");
  std::map<std::string, std::string> config;
  std::string_view input = text;
  std::string name, single, dbl;
  while (findAndConsume(input, pattern, &name, &single, &dbl)) {
    // Exactly one of the two value groups took part in the match.
    config[name] = !dbl.empty() ? phpUnquote(dbl, '"') : phpUnquote(single, '\'');
  }
  return config;
}

Result<std::map<std::string, std::string>> parseWordPressConfig(const ConfinedDir& publicDir) {
  std::string text = QM_TRY(readConfinedFile(publicDir, "wp-config.php", kConfigLimit));
  return parseWordPressConfigText(text);
}

ImportComponentReport ensureImportedWordPressDatabaseUser(const ConfinedDir& publicDir, const std::string& site,
                                                          const std::vector<std::string>& claimedDatabases) {
  auto config = parseWordPressConfig(publicDir);
  if (!config) return wordpress("skipped", "No readable WordPress config found for database grants.");
  const std::string name = valueOf(*config, "DB_NAME");
  const std::string user = valueOf(*config, "DB_USER");
  const std::string password = valueOf(*config, "DB_PASSWORD");
  const std::string host = valueOf(*config, "DB_HOST");
  if (name.empty() || user.empty() || password.empty()) {
    return wordpress("skipped", "WordPress config is missing database name, user, or password.");
  }
  if (!host.empty() && host != "localhost" && host != "127.0.0.1") {
    return wordpress("skipped", "WordPress database host " + host + " is not local; credentials were not changed.");
  }
  if (!mysqlClientInstalled()) {
    return wordpress("skipped", "mysql client not installed; WordPress database user was not created.");
  }
  // Grants go only to a database of the import's own site: one this import
  // loaded, or one the records bind to the site (made for it by
  // create_database, as for a files-only import).
  const ManagedNames names = readManagedNames(kDatabaseCredentialsDir);
  if (std::find(claimedDatabases.begin(), claimedDatabases.end(), name) == claimedDatabases.end() &&
      !recordedForSite(names, name, site)) {
    return wordpress("skipped", "WordPress database " + name + " was not part of this import.");
  }
  // The archive names the account: it must not reach the server's own
  // administrators or system schemas.
  if (isReservedDatabaseUser(toLower(user)) || isReservedDatabaseName(toLower(name))) {
    return wordpress("skipped", "WordPress database user " + user + " or database " + name +
                                    " is reserved; credentials were not changed.");
  }
  // An account that exists already is altered only when the records make it
  // this site's (an earlier run of its import, say): any other may be another
  // site's, or the operator's.
  auto claim = claimDatabaseNames(names, "mariadb", site, name, user);
  if (!claim) {
    return wordpress("skipped", "WordPress database user " + user +
                                    " belongs to another site; credentials were not changed.");
  }
  RunOutput found = runAdminStatements(mysqlNamesLookup(name, user, managedAccounts(names, "mariadb")));
  auto parsed = found.ok() ? parseMysqlNamesLookup(found.output) : Result<MysqlNamesFound>(fail(*found.error));
  if (!parsed) {
    return wordpress("failed", "WordPress database grant failed: " + parsed.error().message() + "\n" + found.output);
  }
  if (parsed->user && !claim->accountManaged) {
    return wordpress("skipped", "WordPress database user " + user +
                                    " already exists and was not created by this import; credentials were not changed.");
  }
  const std::string secret = mysqlString(password);
  const std::string statements = mysqlProvisionStatements(
      {name, user, password, false, !claim->accountManaged, staleMysqlGrants(parsed->grants, name, user)});
  RunOutput r = runAdminStatements(statements);
  if (!r.ok()) {
    // The client may quote the statement it stumbled on.
    std::string output = replaceAll(r.output, password, "********");
    output = replaceAll(output, secret.substr(1, secret.size() - 2), "********");
    return wordpress("failed", "WordPress database grant failed: " + r.error->message() + "\n" + output);
  }
  // The records make the account the site's: a later import of the same site
  // may set its password again, no other site may. The password stays in the
  // site's own wp-config.php only.
  if (auto written = recordDatabaseNames(kDatabaseCredentialsDir, names, *claim, {name, user, "", "mariadb", site});
      !written) {
    return wordpress("failed", "WordPress database grant failed: " + written.error().message());
  }
  return wordpress("imported", "Created local database user and grants for " + name + ".");
}

}  // namespace qm
