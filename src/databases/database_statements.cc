/*
 * Builds the SQL text for provisioning a database and its user, and reads the answers to the
 * look-ups that come before it. For MySQL the grants found pass through staleMysqlGrants into the
 * revoke list, and one script then makes the whole change. For PostgreSQL the role, database and
 * access statements are separate texts, sent in that order. Nothing here runs a command or keeps
 * state.
 */
#include "databases/database_statements.h"

#include <algorithm>

#include "base/text.h"
#include "databases/database_names.h"

namespace qm {
namespace {

std::string mysqlAccount(std::string_view user) { return mysqlString(user) + "@'localhost'"; }

// The database name as an escaped grant stores it (see mysqlGrantTarget).
std::string escapedGrantName(std::string_view database) {
  std::string escaped;
  for (char c : database) {
    if (c == '_' || c == '%') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// The parsers take a count other than "0" as a found name, so an error text or a blank line must
// be refused first.
bool isCount(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string mysqlNamesLookup(std::string_view database, std::string_view user,
                             const std::vector<std::string>& accounts) {
  const std::string escaped = escapedGrantName(database);
  // user is in the list even without a record, so that its own old grants are found too; the test
  // below keeps it from appearing twice.
  std::string users = mysqlString(user);
  for (const std::string& a : accounts) {
    if (a != user) users += ", " + mysqlString(a);
  }
  // Answers come back in statement order, which parseMysqlNamesLookup relies on: two count lines,
  // then one line per grant. For shop_db, Db is compared with shop_db and shop\_db; mysqlString
  // doubles the backslash, which the server reads as one.
  return "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " + mysqlString(database) + ";\n" +
         "SELECT COUNT(*) FROM mysql.user WHERE User = " + mysqlString(user) + ";\n" +
         "SELECT User, Db FROM mysql.db WHERE Host = 'localhost' AND Db IN (" + mysqlString(database) + ", " +
         mysqlString(escaped) + ") AND User IN (" + users + ");\n";
}

Result<MysqlNamesFound> parseMysqlNamesLookup(std::string_view output) {
  const std::vector<std::string> lines = splitOn(output, '\n');
  if (lines.size() < 2 || !isCount(trimSpace(lines[0])) || !isCount(trimSpace(lines[1]))) {
    return fail("unexpected answer from mysql");
  }
  MysqlNamesFound found;
  found.database = trimSpace(lines[0]) != "0";
  found.user = trimSpace(lines[1]) != "0";
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::vector<std::string> fields = splitOn(lines[i], '\t');
    // Lines without exactly two fields are passed over. The client's -r matters here: without it a
    // stored shop\_db would be printed with two backslashes and match neither spelling.
    if (fields.size() == 2) found.grants.push_back({fields[0], fields[1]});
  }
  return found;
}

std::vector<MysqlGrant> staleMysqlGrants(const std::vector<MysqlGrant>& grants, std::string_view database,
                                         std::string_view user) {
  const std::string escaped = escapedGrantName(database);
  std::vector<MysqlGrant> out;
  for (const MysqlGrant& g : grants) {
    // Only the two spellings of this database; anything else is no grant
    // the look-up asked for.
    const bool current = g.database == escaped;
    if (!current && g.database != database) continue;
    // For database shop_db and user shop, shop's grant on shop\_db stays, while shop's grant on
    // plain shop_db and another account's grant on either spelling are returned.
    if (g.user == user && current) continue;
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
  }
  return out;
}

std::string mysqlProvisionStatements(const MysqlProvision& p) {
  const std::string db = mysqlIdentifier(p.database);
  const std::string account = mysqlAccount(p.user);
  const std::string secret = mysqlString(p.password);
  // The mysql client, run without --force, stops at the first failing statement, so a plain CREATE
  // that meets an existing name ends the script before a password or grant changes.
  std::string s = p.newDatabase ? "CREATE DATABASE " + db + ";\n" : "CREATE DATABASE IF NOT EXISTS " + db + ";\n";
  if (p.newUser) {
    s += "CREATE USER " + account + " IDENTIFIED BY " + secret + ";\n";
  } else {
    s += "CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY " + secret + ";\n";
    // The CREATE above leaves an existing account's password as it is, so this statement sets it.
    s += "ALTER USER " + account + " IDENTIFIED BY " + secret + ";\n";
  }
  for (const MysqlGrant& g : p.revoke) {
    // The name is quoted as stored; mysqlGrantTarget would escape an already escaped name a second
    // time and miss the grant.
    s += "REVOKE ALL PRIVILEGES ON " + mysqlIdentifier(g.database) + ".* FROM " + mysqlAccount(g.user) + ";\n";
  }
  s += "GRANT ALL PRIVILEGES ON " + mysqlGrantTarget(p.database) + " TO " + account + ";\n";
  s += "FLUSH PRIVILEGES;\n";
  return s;
}

std::string pgNamesLookup(std::string_view database, std::string_view user) {
  return "SELECT (SELECT count(*) FROM pg_database WHERE datname = " + pgString(database) +
         "), (SELECT count(*) FROM pg_roles WHERE rolname = " + pgString(user) + ");";
}

Result<PgNamesFound> parsePgNamesLookup(std::string_view output) {
  // Standard output comes first in the joined output; a warning psql or sudo
  // print on standard error (an unreadable working directory, say) follows.
  const std::string_view first = trimSpace(output.substr(0, output.find('\n')));
  const std::vector<std::string> fields = splitOn(first, '|');
  if (fields.size() != 2 || !isCount(fields[0]) || !isCount(fields[1])) return fail("unexpected answer from psql");
  return PgNamesFound{fields[0] != "0", fields[1] != "0"};
}

std::string pgCreateRole(std::string_view user, std::string_view password) {
  return "CREATE ROLE " + pgIdentifier(user) + " WITH LOGIN PASSWORD " + pgString(password) + ";\n";
}

std::string pgRoleBlock(std::string_view user, std::string_view password) {
  const std::string role = pgIdentifier(user);
  const std::string secret = pgString(password);
  const std::string body = "\nBEGIN\n"
                           "  IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = " + pgString(user) + ") THEN\n"
                           "    ALTER ROLE " + role + " WITH LOGIN PASSWORD " + secret + ";\n"
                           "  ELSE\n"
                           "    CREATE ROLE " + role + " WITH LOGIN PASSWORD " + secret + ";\n"
                           "  END IF;\n"
                           "END\n";
  // The password is part of the body, so the tag is chosen after it is in place; with a fixed tag,
  // a password containing $qm$ would end the block.
  const std::string tag = dollarQuoteTag(body);
  return "DO " + tag + body + tag + ";\n";
}

std::string pgCreateDatabase(std::string_view database, std::string_view owner) {
  // PostgreSQL refuses CREATE DATABASE inside a transaction block, so this text has to be sent by
  // itself.
  return "CREATE DATABASE " + pgIdentifier(database) + " OWNER " + pgIdentifier(owner) + ";";
}

std::string pgAlterDatabaseOwner(std::string_view database, std::string_view owner) {
  return "ALTER DATABASE " + pgIdentifier(database) + " OWNER TO " + pgIdentifier(owner) + ";";
}

std::string pgDatabaseAccess(std::string_view database, std::string_view owner, std::string_view formerUser) {
  const std::string db = pgIdentifier(database);
  std::string s = pgAlterDatabaseOwner(database, owner) + " REVOKE ALL ON DATABASE " + db + " FROM PUBLIC;";
  if (!formerUser.empty()) {
    // The former user may be gone already; REVOKE would fail on a missing role.
    const std::string body = " BEGIN IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = " + pgString(formerUser) +
                             ") THEN REVOKE ALL ON DATABASE " + db + " FROM " + pgIdentifier(formerUser) +
                             "; END IF; END ";
    const std::string tag = dollarQuoteTag(body);
    s += " DO " + tag + body + tag + ";";
  }
  // The grant comes after the revokes so that they cannot take it back. formerUser is expected to
  // differ from owner, as claimDatabaseNames ensures.
  return s + " GRANT CONNECT ON DATABASE " + db + " TO " + pgIdentifier(owner) + ";";
}

}  // namespace qm
