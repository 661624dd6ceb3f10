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
    if (errno != ENOENT) return fail(fileError("mkdir", dir, errno));
    QM_TRY(makeDirs(parentDir(dir), 0755));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(fileError("mkdir", dir, errno));
  }
  Result<ConfinedDir> dirOpened = ConfinedDir::open(dir);
  if (!dirOpened) {
    if (dirOpened.error().sysErrno() == ENOTDIR) return fail(fileError("mkdir", dir, ENOTDIR));
    return fail(dirOpened.error());
  }
  ConfinedDir opened = std::move(*dirOpened);
  struct stat st{};
  if (::fstat(opened.fd(), &st) != 0) return fail(fileError("stat", dir, errno));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(opened.fd(), 0700) != 0) return fail(fileError("chmod", dir, errno));
  return opened;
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

std::vector<DatabaseCredentials> readCredentialsFiles(std::string_view dir) {
  std::vector<DatabaseCredentials> records;
  auto opened = ConfinedDir::open(std::string(dir));
  if (!opened) return records;
  auto entries = opened->list("");
  if (!entries) return records;
  for (const ConfinedDir::Entry& e : *entries) {
    if (!S_ISREG(e.type) || !e.name.ends_with(".json")) continue;
    auto text = readConfinedFile(*opened, e.name, 64 * 1024);
    if (!text) continue;
    auto json = parseJson(*text);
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

Status checkDatabaseOwnership(const std::vector<DatabaseCredentials>& records, std::string_view site,
                              std::string_view database, std::string_view user) {
  for (const DatabaseCredentials& r : records) {
    if (r.site.empty() || r.site == site) continue;
    if (r.database == database) {
      return fail("database " + std::string(database) + " belongs to site " + r.site);
    }
    if (!user.empty() && r.username == user) {
      return fail("database user " + std::string(user) + " already owns database " + r.database + " of site " +
                  r.site);
    }
  }
  return {};
}

}  // namespace qm
