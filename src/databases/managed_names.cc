/*
 * Decides from the agent's own records whether a request may use a database name and a user name,
 * and writes the records that bind them. readManagedNames takes a snapshot, claimDatabaseNames
 * judges the request against it without asking the server, and recordDatabaseNames later stores
 * the outcome from the same snapshot and claim. A name without a record is not refused here: its
 * managed flag stays false, and provisioning must then find it free on the server.
 */
#include "databases/managed_names.h"

#include <algorithm>

namespace qm {
namespace {

// Engines are not compared, since the file name gives a database one record across both servers.
// The pointer is into names and lasts no longer than it.
const DatabaseCredentials* databaseRecord(const ManagedNames& names, std::string_view database) {
  for (const DatabaseCredentials& r : names.databases) {
    if (r.database == database) return &r;
  }
  return nullptr;
}

const DatabaseAccount* accountRecord(const ManagedNames& names, std::string_view family, std::string_view user) {
  for (const DatabaseAccount& a : names.accounts) {
    if (a.username == user && engineFamily(a.engine) == family) return &a;
  }
  return nullptr;
}

// The databases of one server recorded for user, in record order.
std::vector<const DatabaseCredentials*> databasesOf(const ManagedNames& names, std::string_view family,
                                                    std::string_view user) {
  std::vector<const DatabaseCredentials*> out;
  for (const DatabaseCredentials& r : names.databases) {
    if (r.username == user && engineFamily(r.engine) == family) out.push_back(&r);
  }
  return out;
}

std::string accountRefusal(std::string_view user, std::string_view accountSite,
                           const std::vector<const DatabaseCredentials*>& owned, std::string_view database) {
  const std::string who = "database user " + std::string(user);
  const DatabaseCredentials* other = nullptr;
  // A database other than the requested one explains the refusal better, so it is looked for
  // first.
  for (const DatabaseCredentials* r : owned) {
    if (r->database != database) {
      other = r;
      break;
    }
  }
  if (other == nullptr && !owned.empty()) other = owned.front();
  if (other != nullptr) {
    std::string text = who + " already owns database " + other->database;
    if (!accountSite.empty()) text += " of site " + std::string(accountSite);
    return text;
  }
  if (!accountSite.empty()) return who + " belongs to site " + std::string(accountSite);
  return who + " is bound to another database";
}

}  // namespace

ManagedNames readManagedNames(std::string_view dir) { return {readCredentialsFiles(dir), readAccountRecords(dir)}; }

Result<NameClaim> claimDatabaseNames(const ManagedNames& names, std::string_view engine, std::string_view site,
                                     std::string_view database, std::string_view user) {
  const std::string family = engineFamily(engine);
  NameClaim claim;
  claim.databaseSite = site;
  bool sameRequest = false;
  if (const DatabaseCredentials* r = databaseRecord(names, database)) {
    const std::string name = "database " + std::string(database);
    if (!r->site.empty() && r->site != site) return fail(name + " belongs to site " + r->site);
    // When the site matches, databaseManaged stays false, so the name must still be free on the
    // other server.
    if (engineFamily(r->engine) != family) {
      // Only its site may move the name to the other server; the database
      // left behind there is no longer the agent's to change.
      if (r->site.empty()) return fail(name + " is managed by quillmere-agent on " + r->engine);
    } else {
      if (r->site.empty() && r->username != user) return fail(name + " belongs to user " + r->username);
      claim.databaseManaged = true;
      claim.databaseSite = r->site;
      sameRequest = r->username == user;
      // A different user gets this far only when the record has the request's site. If shop is
      // recorded for shop_a and the request names shop_b, shop_a becomes the former user, whose
      // rights are taken back.
      if (!r->username.empty() && !sameRequest) claim.formerUser = r->username;
    }
  }

  const DatabaseAccount* account = accountRecord(names, family, user);
  const std::vector<const DatabaseCredentials*> owned = databasesOf(names, family, user);
  // A database record naming the user is enough, so an account without a record of its own still
  // counts as managed.
  claim.accountManaged = account != nullptr || !owned.empty();
  if (!claim.accountManaged) {
    claim.accountSite = site;
    return claim;
  }
  if (account != nullptr) {
    claim.accountSite = account->site;
  } else {
    for (const DatabaseCredentials* r : owned) {
      if (!r->site.empty()) {
        claim.accountSite = r->site;
        break;
      }
    }
  }
  // An account of a site serves that site; one of no site only the database
  // it was made for.
  const bool allowed = claim.accountSite.empty() ? sameRequest : claim.accountSite == site;
  // With no site on the account, a request passes only if this database is already recorded for
  // this user; a second database for that user is refused.
  if (!allowed) return fail(accountRefusal(user, claim.accountSite, owned, database));
  return claim;
}

Result<std::string> recordDatabaseNames(std::string_view dir, const ManagedNames& names, const NameClaim& claim,
                                        const DatabaseCredentials& credentials) {
  QM_TRY(writeAccountRecord(dir, {credentials.username, credentials.engine, claim.accountSite}));
  const std::string family = engineFamily(credentials.engine);
  // Once the database record is rewritten below, it no longer names the former user, so that
  // account gets a record first and stays managed. Provisioning takes its rights on the database
  // but does not drop it.
  if (!claim.formerUser.empty() && accountRecord(names, family, claim.formerUser) == nullptr) {
    QM_TRY(writeAccountRecord(dir, {claim.formerUser, credentials.engine, claim.databaseSite}));
  }
  DatabaseCredentials record = credentials;
  record.site = claim.databaseSite;
  return writeCredentialsFile(dir, record);
}

// mysqlNamesLookup asks for the grants of these names and of the requested user, so grants of
// other accounts are neither found nor revoked.
std::vector<std::string> managedAccounts(const ManagedNames& names, std::string_view engine) {
  const std::string family = engineFamily(engine);
  std::vector<std::string> out;
  auto add = [&](const std::string& user) {
    if (!user.empty() && std::find(out.begin(), out.end(), user) == out.end()) out.push_back(user);
  };
  for (const DatabaseAccount& a : names.accounts) {
    if (engineFamily(a.engine) == family) add(a.username);
  }
  for (const DatabaseCredentials& r : names.databases) {
    if (engineFamily(r.engine) == family) add(r.username);
  }
  return out;
}

}  // namespace qm
