/*
 * Stores database credentials and account records as small JSON files, one per name, and loads
 * them back as lists. Both writers first bring the credentials directory to mode 0700 and then
 * write relative to an opened directory, with file mode 0600. Both readers pass over what they
 * cannot open or parse, so a missing directory and an empty one look the same to the caller.
 * engineFamily links the two sides for accounts: it chooses the folder on writing and is compared
 * with the folder's name on reading.
 */
#include "databases/credentials_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/confined_dir.h"
#include "base/file_write.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/path.h"

namespace qm {
namespace {

// Missing parents are ordinary directories (0755); the credentials directory
// itself is made 0700 even when it already existed with a wider mode.
Result<ConfinedDir> ensurePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // A missing parent gives ENOENT and is worth a second try once the parents are made; another
    // errno, such as EACCES, is reported at once.
    if (errno != ENOENT) return fail(fileError("mkdir", dir, errno));
    QM_TRY(makeDirs(parentDir(dir), 0755));
    // EEXIST is accepted again because another process may have made the directory between the two
    // calls.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(fileError("mkdir", dir, errno));
  }
  Result<ConfinedDir> dirOpened = ConfinedDir::open(dir);
  if (!dirOpened) {
    // EEXIST above also covers a plain file of this name, so the open is where that shows; it is
    // reported as the failed mkdir it amounts to.
    if (dirOpened.error().sysErrno() == ENOTDIR) return fail(fileError("mkdir", dir, ENOTDIR));
    return fail(dirOpened.error());
  }
  ConfinedDir opened = std::move(*dirOpened);
  struct stat st{};
  if (::fstat(opened.fd(), &st) != 0) return fail(fileError("stat", dir, errno));
  // The mask takes in the setuid, setgid and sticky bits, so 02700 is reset as well as 0755.
  // Working on the descriptor keeps the check and the change on the same directory even if the
  // path is renamed meanwhile.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(opened.fd(), 0700) != 0) return fail(fileError("chmod", dir, errno));
  return opened;
}

constexpr std::string_view kAccountsDir = "accounts";

// Path relative to the credentials directory: user shop on engine mariadb gives
// accounts/mysql/shop.json, the same file as for engine mysql.
std::string accountFile(const DatabaseAccount& account) {
  return std::string(kAccountsDir) + "/" + engineFamily(account.engine) + "/" + account.username + ".json";
}

Result<Json> readRecord(const ConfinedDir& dir, const std::string& name) {
  std::string text = QM_TRY(readConfinedFile(dir, name, 64 * 1024));
  return parseJson(text);
}

}  // namespace

std::string credentialsFilePath(std::string_view dir, std::string_view database) {
  return std::string(dir) + "/" + std::string(database) + ".json";
}

std::string credentialsJson(const DatabaseCredentials& credentials) {
  JsonWriter w;
  w.beginObject()
      .field("database", credentials.database)
      .field("username", credentials.username)
      .field("password", credentials.password)
      .field("engine", credentials.engine);
  if (!credentials.site.empty()) w.field("site", credentials.site);
  w.endObject();
  return w.take() + "\n";
}

Result<std::string> writeCredentialsFile(std::string_view dir, const DatabaseCredentials& credentials) {
  ConfinedDir directory = QM_TRY(ensurePrivateDir(std::string(dir)));
  // The temporary file is created 0600: the password is never readable by
  // others, not even for a moment.
  QM_TRY(writeFileAt(directory, credentials.database + ".json", credentialsJson(credentials), {.mode = 0600}));
  return credentialsFilePath(dir, credentials.database);
}

// Names other than the two MySQL ones pass through unchanged, so an unknown engine becomes a
// family of its own instead of an error.
std::string engineFamily(std::string_view engine) {
  if (engine == "mariadb" || engine == "mysql") return "mysql";
  return std::string(engine);
}

std::string accountJson(const DatabaseAccount& account) {
  JsonWriter w;
  w.beginObject().field("username", account.username).field("engine", account.engine);
  if (!account.site.empty()) w.field("site", account.site);
  w.endObject();
  return w.take() + "\n";
}

Result<std::string> writeAccountRecord(std::string_view dir, const DatabaseAccount& account) {
  ConfinedDir directory = QM_TRY(ensurePrivateDir(std::string(dir)));
  const std::string family = engineFamily(account.engine);
  // The family folder keeps a MySQL user and a PostgreSQL role of the same name in separate files.
  ConfinedDir folder = QM_TRY(directory.makeDirs(std::string(kAccountsDir) + "/" + family, 0700));
  QM_TRY(writeFileAt(folder, account.username + ".json", accountJson(account), {.mode = 0600}));
  return std::string(dir) + "/" + accountFile(account);
}

std::vector<DatabaseAccount> readAccountRecords(std::string_view dir) {
  std::vector<DatabaseAccount> records;
  auto opened = ConfinedDir::open(std::string(dir) + "/" + std::string(kAccountsDir));
  if (!opened) return records;
  auto families = opened->list("");
  if (!families) return records;
  for (const ConfinedDir::Entry& family : *families) {
    if (!S_ISDIR(family.type)) continue;
    auto folder = opened->openDir(family.name);
    if (!folder) continue;
    auto entries = folder->list("");
    if (!entries) continue;
    for (const ConfinedDir::Entry& e : *entries) {
      if (!S_ISREG(e.type) || !e.name.ends_with(".json")) continue;
      auto json = readRecord(*folder, e.name);
      if (!json) continue;
      DatabaseAccount record;
      Status read = JsonFields()
                        .text("username", record.username)
                        .text("engine", record.engine)
                        .text("site", record.site)
                        .readFrom(*json);
      // A record is the account its file name says, on the server its
      // folder says.
      if (read && record.username + ".json" == e.name && engineFamily(record.engine) == family.name) {
        // In folder mysql, shop.json holding username shop and engine mariadb is kept; the same
        // text in blog.json or in folder postgresql is dropped.
        records.push_back(std::move(record));
      }
    }
  }
  return records;
}

std::vector<DatabaseCredentials> readCredentialsFiles(std::string_view dir) {
  std::vector<DatabaseCredentials> records;
  auto opened = ConfinedDir::open(std::string(dir));
  if (!opened) return records;
  auto entries = opened->list("");
  if (!entries) return records;
  for (const ConfinedDir::Entry& e : *entries) {
    // The regular-file test also passes over the accounts folder, which lies in this same
    // directory.
    if (!S_ISREG(e.type) || !e.name.ends_with(".json")) continue;
    auto json = readRecord(*opened, e.name);
    if (!json) continue;
    DatabaseCredentials record;
    Status read = JsonFields()
                      .text("database", record.database)
                      .text("username", record.username)
                      .text("password", record.password)
                      .text("engine", record.engine)
                      .text("site", record.site)
                      .readFrom(*json);
    if (read) records.push_back(std::move(record));
  }
  return records;
}

std::string databaseSite(const std::vector<DatabaseCredentials>& records, std::string_view database) {
  for (const DatabaseCredentials& r : records) {
    if (r.database == database) return r.site;
  }
  return "";
}


}  // namespace qm
