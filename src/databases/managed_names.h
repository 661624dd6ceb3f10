// Which database and account names a request may use. The agent changes only
// what its own records say it made: a recorded database is granted to its
// recorded user only, unless the request names the record's site; an
// account of a site serves that site only; an account of no site serves the
// database it was made for only. Names without a record are new names: the
// caller checks that the server does not hold them already.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "databases/credentials_file.h"

namespace qm {

struct ManagedNames {
  std::vector<DatabaseCredentials> databases;
  std::vector<DatabaseAccount> accounts;
};

ManagedNames readManagedNames(std::string_view dir);

struct NameClaim {
  bool databaseManaged = false;  // recorded on the request's server
  bool accountManaged = false;
  std::string formerUser;    // the recorded user the database leaves, or ""
  std::string databaseSite;  // the sites the records keep
  std::string accountSite;
};

// site is the request's site ("" for none). A database record of another
// engine's server names the same credentials file: only its own site may
// take the name over.
Result<NameClaim> claimDatabaseNames(const ManagedNames& names, std::string_view engine, std::string_view site,
                                     std::string_view database, std::string_view user);

// Puts what the agent made on record: the account, a former user of the
// database (so that it stays its site's, without the database) and the
// database with its credentials, all with the claim's sites. Returns the
// credentials file's path; errors are the bare file-system errors.
Result<std::string> recordDatabaseNames(std::string_view dir, const ManagedNames& names, const NameClaim& claim,
                                        const DatabaseCredentials& credentials);

// The accounts of an engine's server that the records name. Records made
// before accounts had records of their own name their users in the
// database records only.
std::vector<std::string> managedAccounts(const ManagedNames& names, std::string_view engine);

}  // namespace qm
