#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "cpanel/cpanel_databases.h"
#include "databases/database_names.h"
#include "host/runner.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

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

std::string valueOf(const std::map<std::string, std::string>& config, const char* name) {
  auto it = config.find(name);
  return it == config.end() ? "" : it->second;
}

}  // namespace

std::map<std::string, std::string> parseWordPressConfigText(std::string_view text) {
  static const RE2 pattern(
      R"re(define\s*\(\s*['"]([^'"]+)['"]\s*,\s*(?:'((?:[^'\\]|\\.)*)'|"((?:[^"\\]|\\.)*)")\s*\))re");
  std::map<std::string, std::string> config;
  re2::StringPiece input(text.data(), text.size());
  std::string name, single, dbl;
  while (RE2::FindAndConsume(&input, pattern, &name, &single, &dbl)) {
    // Exactly one of the two value groups took part in the match.
    config[name] = !dbl.empty() ? phpUnquote(dbl, '"') : phpUnquote(single, '\'');
  }
  return config;
}

Result<std::map<std::string, std::string>> parseWordPressConfig(const ConfinedDir& publicDir) {
  std::string text = QM_TRY(readConfinedFile(publicDir, "wp-config.php", kConfigLimit));
  return parseWordPressConfigText(text);
}

ImportComponentReport ensureImportedWordPressDatabaseUser(const ConfinedDir& publicDir,
                                                          const std::vector<std::string>& databaseNames) {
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
  if (!databaseNames.empty() && std::find(databaseNames.begin(), databaseNames.end(), name) == databaseNames.end()) {
    return wordpress("skipped", "WordPress database " + name + " was not part of this import.");
  }
  // The archive names the account: it must not reach the server's own
  // administrators or system schemas.
  if (isReservedDatabaseUser(toLower(user)) || isReservedDatabaseName(toLower(name))) {
    return wordpress("skipped", "WordPress database user " + user + " or database " + name +
                                    " is reserved; credentials were not changed.");
  }
  if (!binaryExists("mysql")) {
    return wordpress("skipped", "mysql client not installed; WordPress database user was not created.");
  }
  const std::string account = mysqlString(user) + "@'localhost'";
  const std::string statements = "CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY " + mysqlString(password) +
                                 ";\nALTER USER " + account + " IDENTIFIED BY " + mysqlString(password) +
                                 ";\nGRANT ALL PRIVILEGES ON " + mysqlIdentifier(name) + ".* TO " + account +
                                 ";\nFLUSH PRIVILEGES;\n";
  // utf8mb4 pinned: under a multi-byte client set a doubled backslash could
  // be read as part of a character and end the password string early.
  RunOutput r = runCommandWithInput(30s, statements, "mysql", {"--default-character-set=utf8mb4"});
  if (!r.ok()) {
    // The client may quote the statement it stumbled on.
    const std::string quoted = mysqlString(password);
    std::string output = replaceAll(r.output, password, "********");
    output = replaceAll(output, quoted.substr(1, quoted.size() - 2), "********");
    return wordpress("failed", "WordPress database grant failed: " + r.error->message() + "\n" + output);
  }
  return wordpress("imported", "Created local database user and grants for " + name + ".");
}

}  // namespace qm
