#include "databases/create_database.h"

#include <chrono>
#include <functional>

#include "base/text.h"
#include "databases/credentials_file.h"
#include "databases/database_names.h"
#include "databases/database_statements.h"
#include "databases/managed_names.h"
#include "databases/mysql_client.h"
#include "host/random.h"
#include "host/runner.h"
#include "core/site_identity.h"

namespace qm {
namespace {

constexpr std::chrono::milliseconds kClientLimit = std::chrono::seconds(25);

// The clients read their input line by line. psql drops the rest of a line
// after a NUL, line feed included, so the quote that opens the next copy of
// the password would close this one and the password's own text would run as
// SQL; the mysql client turns CR LF into LF. No control character can be
// carried faithfully inside a quoted password, so none is accepted.
Status checkPassword(std::string_view password) {
  for (char c : password) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail("database password must not contain control characters");
  }
  return {};
}

std::string notManaged(const std::string& what) { return what + " exists and is not managed by quillmere-agent"; }

// Nothing changes before the look-up has shown that every name the records
// do not hold is free on the server; beforeChanges runs then. The connection
// character set is pinned: under a multi-byte client set such as GBK a
// doubled backslash could be read as part of a character and let a quote end
// the password string early.
Status provisionMysql(std::string_view database, std::string_view user, std::string_view password,
                      const NameClaim& claim, const std::vector<std::string>& accounts,
                      const std::function<Status()>& beforeChanges) {
  RunOutput lookup = runCommandWithInput(kClientLimit, mysqlNamesLookup(database, user, accounts), mysqlClient(),
                                         {"--default-character-set=utf8mb4", "-N", "-B", "-r"});
  if (lookup.error) return fail(*lookup.error);
  const MysqlNamesFound found = QM_TRY(parseMysqlNamesLookup(lookup.output));
  if (found.database && !claim.databaseManaged) return fail(notManaged("database " + std::string(database)));
  if (found.user && !claim.accountManaged) return fail(notManaged("database user " + std::string(user)));
  QM_TRY(beforeChanges());

  const MysqlProvision provision{database, user, password, !claim.databaseManaged, !claim.accountManaged,
                                 staleMysqlGrants(found.grants, database, user)};
  RunOutput r = runCommandWithInput(kClientLimit, mysqlProvisionStatements(provision), mysqlClient(),
                                    {"--default-character-set=utf8mb4"});
  if (r.error) return fail(*r.error);
  return {};
}

const Args kPsql = {"-n", "-u", "postgres", "psql", "-v", "ON_ERROR_STOP=1"};

Args psqlCommand(std::string statement) {
  Args args = kPsql;
  args.push_back("-c");
  args.push_back(std::move(statement));
  return args;
}

Status provisionPostgres(std::string_view database, std::string_view user, std::string_view password,
                         const NameClaim& claim, const std::function<Status()>& beforeChanges) {
  Args lookup = {"-n", "-u", "postgres", "psql", "-At", "-v", "ON_ERROR_STOP=1", "-c", pgNamesLookup(database, user)};
  RunOutput looked = runCommand(kClientLimit, "sudo", lookup);
  if (looked.error) return fail(*looked.error);
  const PgNamesFound found = QM_TRY(parsePgNamesLookup(looked.output));
  if (found.database && !claim.databaseManaged) return fail(notManaged("database " + std::string(database)));
  if (found.role && !claim.accountManaged) return fail(notManaged("database user " + std::string(user)));
  QM_TRY(beforeChanges());

  // The password travels on standard input only.
  const std::string role = found.role ? pgRoleBlock(user, password) : pgCreateRole(user, password);
  RunOutput made = runCommandWithInput(kClientLimit, role, "sudo", kPsql);
  if (made.error) return fail(*made.error);
  if (!found.database) {
    RunOutput created = runCommand(kClientLimit, "sudo", psqlCommand(pgCreateDatabase(database, user)));
    if (created.error) return fail(*created.error);
  }
  RunOutput access =
      runCommand(kClientLimit, "sudo", psqlCommand(pgDatabaseAccess(database, user, claim.formerUser)));
  if (access.error) return fail(*access.error);
  return {};
}

std::string firstNonBlank(std::string_view a, std::string_view b) {
  if (!trimSpace(a).empty()) return std::string(a);
  if (!trimSpace(b).empty()) return std::string(b);
  return "";
}

// The site a request names, if any: its names are then bound to that site.
// (`name` is the database's name here, so it is no site field.)
Result<std::string> requestedSite(const CapabilityPayload& payload) {
  const std::string text = firstNonBlank(payload.domain, payload.hostname);
  if (text.empty()) return std::string();
  return normalizeDomain(text);
}

}  // namespace

Result<std::string> createDatabaseWithCredentialsIn(CapabilityPayload payload, std::string_view credentialsDir) {
  const std::string database = QM_TRY(normalizeDBIdentifier(firstNonBlank(payload.databaseId, payload.name)));
  const std::string user = QM_TRY(normalizeDBIdentifier(payload.username));
  if (isReservedDatabaseName(database)) return fail("reserved database identifier: " + database);
  if (isReservedDatabaseUser(user)) return fail("reserved database identifier: " + user);

  const std::string engine = payload.engine.empty() ? "mariadb" : payload.engine;
  const bool mysql = engine == "mariadb" || engine == "mysql";
  if (!mysql && engine != "postgresql") return fail("unsupported database engine: " + engine);

  const std::string site = QM_TRY(requestedSite(payload));
  const ManagedNames names = readManagedNames(credentialsDir);
  const NameClaim claim = QM_TRY(claimDatabaseNames(names, engine, site, database, user));

  QM_TRY(checkPassword(payload.password));
  const std::string password =
      payload.password.empty() ? randomLocalPassword({database, user}) : payload.password;

  const DatabaseCredentials credentials{database, user, password, engine, claim.databaseSite};
  // New names go on record before the server holds them: a run cut short in
  // between leaves names the next run may finish, never names on the server
  // that no record claims.
  const bool newNames = !claim.databaseManaged || !claim.accountManaged;
  auto recordNew = [&]() -> Status {
    if (newNames) QM_TRY(recordDatabaseNames(credentialsDir, names, claim, credentials));
    return {};
  };
  if (mysql) {
    if (!mysqlClientInstalled()) {
      return "MySQL/MariaDB client not installed; control-plane database " + database +
             " remains pending for server application";
    }
    QM_TRY(provisionMysql(database, user, password, claim, managedAccounts(names, engine), recordNew));
  } else {
    if (!binaryExists("psql")) {
      return "PostgreSQL client not installed; control-plane database " + database +
             " remains pending for server application";
    }
    QM_TRY(provisionPostgres(database, user, password, claim, recordNew));
  }

  const std::string path = QM_TRY(recordDatabaseNames(credentialsDir, names, claim, credentials));
  return "created " + engine + " database " + database + " and user " + user + "; credentials stored at " + path;
}

Result<std::string> capabilityCreateDatabase(CapabilityPayload payload) {
  return createDatabaseWithCredentialsIn(std::move(payload), kDatabaseCredentialsDir);
}

}  // namespace qm
