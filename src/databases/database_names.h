// Names and literals of the database statements: the identifier rule shared
// by database and user names, the names no tenant may take, and the quoting
// of identifiers and strings for MySQL/MariaDB and PostgreSQL.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

// Trimmed, lower-cased and 1 to 48 characters of a-z, 0-9 and "_".
Result<std::string> normalizeDBIdentifier(std::string_view text);

// Every run of characters other than a-z, 0-9 and "_" in text (lower-cased
// first) becomes one "_", and leading and trailing "_" go; may be empty.
std::string identifierCharacters(std::string_view text);

// Names of the servers' own schemas and administrator accounts, and of the
// agent's own accounts. Handing one of them to a site would hand it the
// whole database server, or another site's databases.
bool isReservedDatabaseName(std::string_view name);
bool isReservedDatabaseUser(std::string_view name);

// MySQL/MariaDB: `name` with backticks doubled; 'text' with single quotes
// and backslashes doubled.
std::string mysqlIdentifier(std::string_view name);
std::string mysqlString(std::string_view text);
// `name`.* for a database-level GRANT, with "_" and "%" escaped: there the
// server reads them as wildcards, so `shop_db` would also match shop1db and
// `_____` the mysql schema.
std::string mysqlGrantTarget(std::string_view database);

// PostgreSQL: "name" with double quotes doubled; 'text' with single quotes
// doubled. Text holding a backslash is written E'...' with the backslashes
// doubled too, so that it means the same whatever standard_conforming_strings
// says.
std::string pgIdentifier(std::string_view name);
std::string pgString(std::string_view text);

// A dollar-quote tag ("$qm$", else "$qm_1$", "$qm_2$", ...) that does not
// occur in body.
std::string dollarQuoteTag(std::string_view body);

}  // namespace qm
