/*
 * Gives a site's application its database: settles the name, makes a password, hands both to
 * capabilityCreateDatabase and returns the same values as environment variables. One name serves
 * as database, user and database id. The name depends on the credentials records read just before,
 * so a site whose record already binds one of its two possible names comes back to that name with
 * its next release.
 */
#include "deploy/deploy_database.h"

#include <cstdio>

#include "base/text.h"
#include "core/capability_payload.h"
#include "core/release_signature.h"
#include "databases/create_database.h"
#include "databases/database_names.h"
#include "host/random.h"

namespace qm {
namespace {

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Percent-encoding for a URL's user information and path: with the name and
// password alphabets it changes nothing, but a URL stays one either way.
std::string percentEncode(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (isUnreserved(c)) {
      out += c;
    } else {
      char hex[4];
      // Without the cast a byte such as 0xC3 could be negative and print as FFFFFFC3; with it the
      // result is "%C3", which fills the four bytes with its terminator.
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

}  // namespace

std::string safeDBIdentifierPart(std::string_view text) {
  std::string out = identifierCharacters(trimSpace(text));
  if (out.empty()) return "app";
  if (out[0] >= '0' && out[0] <= '9') out = "d_" + out;
  return out;
}

std::string deployDatabaseName(std::string_view domain, const std::vector<DatabaseCredentials>& records) {
  const std::string part = safeDBIdentifierPart(domain);
  const std::string cut = "qm_" + part.substr(0, 32);
  // Both forms are at most 35 bytes: 3 + 32, or 3 + 20 + 2 + 10. The digest is taken of the whole
  // domain, so a-b.example and a.b.example, which share the part a_b_example, still get different
  // hashed names.
  const std::string hashed = "qm_" + part.substr(0, 20) + "__" + hexLower(sha256Digest(domain)).substr(0, 10);
  const std::string cutSite = databaseSite(records, cut);
  if (cutSite == domain) return cut;
  // A site that was given the hashed name keeps the database it has.
  if (databaseSite(records, hashed) == domain) return hashed;
  // Tested after the hashed name: when another site's record of the cut name goes away, a site
  // using its hashed name does not switch to the freed one.
  if (cutSite.empty()) return cut;
  return hashed;
}

std::map<std::string, std::string> deployDatabaseEnv(std::string_view engine, const std::string& name,
                                                     const std::string& password) {
  const bool postgres = engine == "postgresql";
  const std::string scheme = postgres ? "postgresql" : "mysql";
  const std::string port = postgres ? "5432" : "3306";
  // libpq reads PGHOST, PGPORT, PGUSER and the like by itself, hence a prefix without an
  // underscore.
  const std::string prefix = postgres ? "PG" : "MYSQL_";
  std::map<std::string, std::string> env = {
      {"DATABASE_NAME", name},
      {"DATABASE_USER", name},
      {"DATABASE_PASSWORD", password},
      {"DATABASE_URL", scheme + "://" + percentEncode(name) + ":" + percentEncode(password) + "@127.0.0.1:" + port +
                           "/" + percentEncode(name)},
  };
  env[prefix + "HOST"] = "127.0.0.1";
  env[prefix + "PORT"] = port;
  env[prefix + "DATABASE"] = name;
  env[prefix + "USER"] = name;
  env[prefix + "PASSWORD"] = password;
  return env;
}

Result<DeployDatabase> createDeployDatabase(std::string_view domain, std::string_view engineText) {
  const std::string engine = toLower(trimSpace(engineText));
  if (engine.empty()) return DeployDatabase{};
  if (engine != "postgresql" && engine != "mysql" && engine != "mariadb") {
    return fail("unsupported deployment database engine: " + std::string(engineText));
  }
  const std::string name = deployDatabaseName(domain, readCredentialsFiles(kDatabaseCredentialsDir));
  const std::string password = randomLocalPassword({std::string(domain), name, "database"});

  CapabilityPayload payload;
  payload.databaseId = name;
  payload.name = name;
  payload.username = name;
  payload.engine = engine;
  payload.password = password;
  payload.domain = domain;
  // The payload is moved away here, so the variables below are built from the local name and
  // password.
  auto created = capabilityCreateDatabase(std::move(payload));
  if (!created) return failWrap("create deployment database", std::move(created).error());

  return DeployDatabase{deployDatabaseEnv(engine, name, password),
                        "created " + engine + " database " + name + " and injected DATABASE_URL"};
}

}  // namespace qm
