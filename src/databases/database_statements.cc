#include "databases/database_statements.h"

#include "databases/database_names.h"

namespace qm {

std::string mysqlProvisionStatements(std::string_view database, std::string_view user,
                                     std::string_view password) {
  const std::string db = mysqlIdentifier(database);
  const std::string account = mysqlString(user) + "@'localhost'";
  const std::string secret = mysqlString(password);
  return "CREATE DATABASE IF NOT EXISTS " + db + ";\n" +
         "CREATE USER IF NOT EXISTS " + account + " IDENTIFIED BY " + secret + ";\n" +
         "ALTER USER " + account + " IDENTIFIED BY " + secret + ";\n" +
         "GRANT ALL PRIVILEGES ON " + mysqlGrantTarget(database) + " TO " + account + ";\n" +
         "FLUSH PRIVILEGES;\n";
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
  const std::string tag = dollarQuoteTag(body);
  return "DO " + tag + body + tag + ";\n";
}

std::string pgDatabaseLookup(std::string_view database) {
  return "SELECT 1 FROM pg_database WHERE datname = " + pgString(database) + ";";
}

std::string pgCreateDatabase(std::string_view database, std::string_view owner) {
  return "CREATE DATABASE " + pgIdentifier(database) + " OWNER " + pgIdentifier(owner) + ";";
}

std::string pgAlterDatabaseOwner(std::string_view database, std::string_view owner) {
  return "ALTER DATABASE " + pgIdentifier(database) + " OWNER TO " + pgIdentifier(owner) + ";";
}

}  // namespace qm
