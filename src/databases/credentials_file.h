// The agent's root-only records of what it made on the database servers.
// A database's credentials: one JSON line in "<dir>/<database>.json", the
// directory 0700 and the file 0600. An account's: one JSON line in
// "<dir>/accounts/<engine family>/<user>.json". A record that names a site is
// that site's. Records of imported databases carry no password: the imported
// site's own configuration holds it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm {

inline constexpr std::string_view kDatabaseCredentialsDir = "/etc/quillmere/database-credentials";

struct DatabaseCredentials {
  std::string database;
  std::string username;
  std::string password;
  std::string engine;
  std::string site;  // the owning site's domain; empty for a record of no site
};

std::string credentialsFilePath(std::string_view dir, std::string_view database);

// {"database":..,"username":..,"password":..,"engine":..} and a line feed;
// "site" follows the engine when the record has one.
std::string credentialsJson(const DatabaseCredentials& credentials);

// Creates the directory (and missing parents) and rewrites the file whole:
// a private temporary file beside it, synced, then renamed over it. Returns
// the file's path. Errors are the bare file-system errors.
Result<std::string> writeCredentialsFile(std::string_view dir, const DatabaseCredentials& credentials);

// Every readable record in the directory (none when it is missing).
std::vector<DatabaseCredentials> readCredentialsFiles(std::string_view dir);

struct DatabaseAccount {
  std::string username;
  std::string engine;
  std::string site;  // empty for an account of no site
};

// "mysql" for the engines "mariadb" and "mysql", which are one server;
// "postgresql" for "postgresql".
std::string engineFamily(std::string_view engine);

// {"username":..,"engine":..} and "site" when the account has one.
std::string accountJson(const DatabaseAccount& account);
// Written like a database's record; returns the file's path.
Result<std::string> writeAccountRecord(std::string_view dir, const DatabaseAccount& account);
// Every readable account record of every engine (none when missing).
std::vector<DatabaseAccount> readAccountRecords(std::string_view dir);

// The site a database is bound to: "" when its record names none or there is
// no record.
std::string databaseSite(const std::vector<DatabaseCredentials>& records, std::string_view database);

}  // namespace qm
