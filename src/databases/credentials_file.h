// The root-only record of a database's credentials: one JSON line in
// "<dir>/<database>.json", the directory 0700 and the file 0600. A record
// that names a site is that site's: its database and its user are not
// handed to anyone else. Records of imported databases carry no password:
// the imported site's own configuration holds it.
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

// The site a database is bound to: "" when its record names none or there is
// no record.
std::string databaseSite(const std::vector<DatabaseCredentials>& records, std::string_view database);

// Why database and user may not be provisioned for site ("" for a request
// that names no site), or nothing. A database or a user bound to one site is
// refused to any other, and to a request of no site.
Status checkDatabaseOwnership(const std::vector<DatabaseCredentials>& records, std::string_view site,
                              std::string_view database, std::string_view user);

}  // namespace qm
