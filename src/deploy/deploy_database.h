// A database and user for a site's application, created with a release when
// the payload names an engine, and the variables through which the
// application reaches them.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

// Lower-case, runs of other than [a-z0-9_] as one "_", "_" trimmed, "app"
// when empty, "d_" before a leading digit.
std::string safeDBIdentifierPart(std::string_view text);
// "qm_" and the first 32 bytes of the identifier part of the domain.
std::string deployDatabaseName(std::string_view domain);

struct DeployDatabase {
  std::map<std::string, std::string> env;
  std::string summary;
};

// The variables for an engine ("postgresql", "mysql" or "mariadb", already
// trimmed and lower-cased) with the given name and password.
std::map<std::string, std::string> deployDatabaseEnv(std::string_view engine, const std::string& name,
                                                     const std::string& password);

// Creates (or reuses) the database with a fresh password. A blank engine
// gives an empty result.
Result<DeployDatabase> createDeployDatabase(std::string_view domain, std::string_view engine);

}  // namespace qm
