// A database and user for a site's application, created with a release when
// the payload names an engine, and the variables through which the
// application reaches them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "databases/credentials_file.h"

namespace qm {

// Lower-case, runs of other than [a-z0-9_] as one "_", "_" trimmed, "app"
// when empty, "d_" before a leading digit.
std::string safeDBIdentifierPart(std::string_view text);
// "qm_" and the first 32 bytes of the identifier part of the domain (the
// cut name) when no record binds it to another site. The hashed form, "qm_",
// the first 20 bytes, "__" and 10 hex digits of the domain's SHA-256, when
// one does, or when the site holds the hashed form already and not the cut
// name: a site keeps the database its earlier releases used. Cut names never
// hold "__", so the two kinds never meet.
std::string deployDatabaseName(std::string_view domain, const std::vector<DatabaseCredentials>& records);

struct DeployDatabase {
  std::map<std::string, std::string> env;
  std::string summary;
};

// The variables for an engine ("postgresql", "mysql" or "mariadb", already
// trimmed and lower-cased) with the given name and password.
std::map<std::string, std::string> deployDatabaseEnv(std::string_view engine, const std::string& name,
                                                     const std::string& password);

// Creates (or reuses) the database with a fresh password, bound to the
// domain's site. A blank engine gives an empty result.
Result<DeployDatabase> createDeployDatabase(std::string_view domain, std::string_view engine);

}  // namespace qm
