// The root-only record of a database's credentials: one JSON line in
// "<dir>/<database>.json", the directory 0700 and the file 0600.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

inline constexpr std::string_view kDatabaseCredentialsDir = "/etc/quillmere/database-credentials";

struct DatabaseCredentials {
  std::string database;
  std::string username;
  std::string password;
  std::string engine;
};

std::string credentialsFilePath(std::string_view dir, std::string_view database);

// {"database":..,"username":..,"password":..,"engine":..} and a line feed.
std::string credentialsJson(const DatabaseCredentials& credentials);

// Creates the directory (and missing parents) and rewrites the file whole:
// a private temporary file beside it, synced, then renamed over it. Returns
// the file's path. Errors are the bare file-system errors.
Result<std::string> writeCredentialsFile(std::string_view dir, const DatabaseCredentials& credentials);

}  // namespace qm
