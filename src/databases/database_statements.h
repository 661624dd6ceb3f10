// The statement texts sent to the database clients. Names are already
// normalised identifiers; the password is any text without control
// characters and is quoted here.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// MySQL/MariaDB: create the database and the user, set the password (an
// existing user gets it too), grant all on the database, flush. One
// statement per line, for one run of the client.
std::string mysqlProvisionStatements(std::string_view database, std::string_view user,
                                     std::string_view password);

// PostgreSQL: one anonymous code block that alters the role to LOGIN with
// the password when it exists and creates it otherwise.
std::string pgRoleBlock(std::string_view user, std::string_view password);

std::string pgDatabaseLookup(std::string_view database);
std::string pgCreateDatabase(std::string_view database, std::string_view owner);
std::string pgAlterDatabaseOwner(std::string_view database, std::string_view owner);

}  // namespace qm
