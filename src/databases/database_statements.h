// The statement texts sent to the database clients. Names are already
// normalised identifiers; the password is any text without control
// characters and is quoted here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm {

// A database-level grant of an account at localhost, the database as the
// server keeps it (escaped or not).
struct MysqlGrant {
  std::string user;
  std::string database;
  bool operator==(const MysqlGrant&) const = default;
};

// MySQL/MariaDB, before anything changes: does the database exist, does an
// account of the user's name exist at any host, and which grants on the
// database (in either spelling) the given accounts hold. For a client run
// with -N -B -r.
std::string mysqlNamesLookup(std::string_view database, std::string_view user,
                             const std::vector<std::string>& accounts);

struct MysqlNamesFound {
  bool database = false;
  bool user = false;
  std::vector<MysqlGrant> grants;
};
Result<MysqlNamesFound> parseMysqlNamesLookup(std::string_view output);

// The grants to take back before user gets the database: every grant of
// another account, and user's own grant written before "_" and "%" were
// escaped, which matches other databases as a pattern.
std::vector<MysqlGrant> staleMysqlGrants(const std::vector<MysqlGrant>& grants, std::string_view database,
                                         std::string_view user);

struct MysqlProvision {
  std::string_view database;
  std::string_view user;
  std::string_view password;
  bool newDatabase = false;  // made with a plain CREATE: one that appeared meanwhile fails it
  bool newUser = false;
  std::vector<MysqlGrant> revoke;
};

// MySQL/MariaDB: create the database and the user, set the password (an
// existing user gets it too), take back the stale grants, grant all on the
// database, flush. One statement per line, for one run of the client.
std::string mysqlProvisionStatements(const MysqlProvision& p);

// PostgreSQL, before anything changes: "<databases>|<roles>" of the names.
std::string pgNamesLookup(std::string_view database, std::string_view user);
struct PgNamesFound {
  bool database = false;
  bool role = false;
};
Result<PgNamesFound> parsePgNamesLookup(std::string_view output);

// PostgreSQL: a new role with LOGIN and the password; fails when one
// appeared meanwhile.
std::string pgCreateRole(std::string_view user, std::string_view password);

// PostgreSQL: one anonymous code block that alters the role to LOGIN with
// the password when it exists and creates it otherwise.
std::string pgRoleBlock(std::string_view user, std::string_view password);

std::string pgCreateDatabase(std::string_view database, std::string_view owner);
std::string pgAlterDatabaseOwner(std::string_view database, std::string_view owner);

// The owner, and no one else: PUBLIC loses the CONNECT and TEMPORARY rights
// every new database gives it, so other tenants' roles cannot connect; a
// former user (when not empty) loses its rights; the owner gets CONNECT.
// One run of psql -c (one transaction).
std::string pgDatabaseAccess(std::string_view database, std::string_view owner, std::string_view formerUser);

}  // namespace qm
