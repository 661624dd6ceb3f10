/*
 * Runs MySQL dumps through a client logged in as an account that belongs to one site.
 * DumpLoader::open writes an option file with a new password and unlocks the account, grant adds a
 * database, load streams a dump through DefinerRewriter into the client, and the destructor locks
 * the account again. A database must be granted before a dump is loaded into it.
 * lockLeftoverDumpLoadAccounts clears up after a run that never reached the destructor.
 */
#include "cpanel/dump_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include "base/atomic_file.h"
#include "base/confined_dir.h"
#include "base/file_write.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "core/release_signature.h"
#include "cpanel/definer_rewrite.h"
#include "databases/database_names.h"
#include "databases/mysql_client.h"
#include "host/random.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// /run is root's and never reaches the disk.
constexpr const char* kOptionDirBase = "/run";
constexpr std::string_view kOptionDirPrefix = "quillmere-dump-load-";
constexpr const char* kOptionDirTemplate = "/run/quillmere-dump-load-XXXXXX";
constexpr std::string_view kLoadAccountPrefix = "qm__load_";
constexpr const char* kOptionFile = "client.cnf";

std::string accountText(std::string_view account) { return mysqlString(account) + "@'localhost'"; }

// An empty name means a moved-from loader. The option file has to go first, because rmdir removes
// only an empty directory.
void removeOptionDir(const std::string& dir) {
  if (dir.empty()) return;
  if (auto opened = ConfinedDir::open(dir)) (void)opened->remove(kOptionFile);
  ::rmdir(dir.c_str());
}

// The LIKE pattern in the lookup accepts any ending, so the exact form, 9 prefix characters and 16
// lower-case hex digits, is checked before an account is locked.
bool isLoadAccountName(std::string_view name) {
  if (name.size() != kLoadAccountPrefix.size() + 16 || !name.starts_with(kLoadAccountPrefix)) return false;
  for (char c : name.substr(kLoadAccountPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

void lockLeftoverDumpLoadAccounts() {
  if (auto run = ConfinedDir::open(kOptionDirBase)) {
    if (auto entries = run->list("")) {
      for (const ConfinedDir::Entry& e : *entries) {
        if (S_ISDIR(e.type) && e.name.starts_with(kOptionDirPrefix)) {
          removeOptionDir(std::string(kOptionDirBase) + "/" + e.name);
        }
      }
    }
  }
  // The doubled backslashes reach the server as single ones and make each underscore literal; a
  // bare underscore in LIKE matches any character.
  RunOutput found = runAdminStatements(
      "SELECT User FROM mysql.user WHERE User LIKE 'qm\\_\\_load\\_%' AND Host = 'localhost';\n");
  if (!found.ok()) return;
  std::string statements;
  for (const std::string& raw : splitOn(found.output, '\n')) {
    std::string_view name = trimSpace(raw);
    if (isLoadAccountName(name)) statements += "ALTER USER " + accountText(name) + " ACCOUNT LOCK;\n";
  }
  if (!statements.empty()) (void)runAdminStatements(statements);
}

// The same site gives the same name on every import, so objects from earlier dumps keep their
// definer. The prefix must stay equal to kLoadAccountPrefix, or leftover accounts are no longer
// found.
std::string dumpLoadAccount(std::string_view site) {
  return "qm__load_" + hexLower(sha256Digest(site)).substr(0, 16);
}

RunOutput runAdminStatements(std::string_view statements) {
  // utf8mb4 pinned: under a multi-byte client set a doubled backslash could
  // be read as part of a character and end a string early.
  return runCommandWithInput(30s, statements, mysqlClient(), {"--default-character-set=utf8mb4", "-N", "-B", "-r"});
}

Result<DumpLoader> DumpLoader::open(std::string_view site) {
  const std::string account = dumpLoadAccount(site);
  // The password is URL-safe base64: nothing in it needs quoting in an
  // option file, and it never reaches an argument list or an environment.
  const std::string password = randomPassword();
  std::string dir = kOptionDirTemplate;
  if (::mkdtemp(dir.data()) == nullptr) return fail(fileError("mkdtemp", dir, errno));
  // Built before the steps that can fail, so that an early return runs the destructor, which
  // removes the directory and locks the account.
  DumpLoader loader(account, dir);
  ConfinedDir options = QM_TRY(ConfinedDir::open(dir));
  QM_TRY(writeFileAt(options, kOptionFile, "[client]\nuser=" + account + "\npassword=" + password + "\n",
                     {.mode = 0600}));
  const std::string who = accountText(account);
  // CREATE USER IF NOT EXISTS leaves an existing account as it was, so the ALTER USER is what
  // gives it the new password and unlocks it.
  RunOutput made = runAdminStatements("CREATE USER IF NOT EXISTS " + who + " IDENTIFIED BY " + mysqlString(password) +
                                      ";\nALTER USER " + who + " IDENTIFIED BY " + mysqlString(password) +
                                      " ACCOUNT UNLOCK;\n");
  if (!made.ok()) return fail("prepare dump load account: " + made.error->message() + "\n" + made.output);
  return loader;
}

// A moved-from string may keep its text. Without the clearing, the old object's destructor would
// lock the account and delete the option file while the new one still needs them.
DumpLoader::DumpLoader(DumpLoader&& other) noexcept
    : account_(std::move(other.account_)), optionDir_(std::move(other.optionDir_)) {
  other.account_.clear();
  other.optionDir_.clear();
}

DumpLoader::~DumpLoader() {
  removeOptionDir(optionDir_);
  if (!account_.empty()) (void)runAdminStatements("ALTER USER " + accountText(account_) + " ACCOUNT LOCK;\n");
}

// The destructor takes no privilege back: the locked account keeps its rights, which views and
// routines need when they run as their definer.
Status DumpLoader::grant(std::string_view database) {
  RunOutput r = runAdminStatements("GRANT ALL PRIVILEGES ON " + mysqlGrantTarget(database) + " TO " +
                                   accountText(account_) + ";\n");
  if (!r.ok()) return fail(r.error->message() + "\n" + r.output);
  return {};
}

RunOutput DumpLoader::load(const std::string& dump, std::string_view database) {
  UniqueFd fd(::open(dump.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return {.error = fileError("open", dump, errno)};
  // The dump streams from disk through the definer rewrite: memory stays
  // flat whatever its size or line length.
  DefinerRewriter rewriter;
  std::string ready;
  std::size_t sent = 0;
  bool ended = false;
  std::array<char, 64 * 1024> chunk;
  InputReader reader = [&](std::span<char> buf) -> Result<std::size_t> {
    // A chunk can yield nothing when all of it is held back as part of a clause. The loop reads on
    // then, because a count of 0 is returned only at the end of the dump.
    while (sent == ready.size() && !ended) {
      ready.clear();
      sent = 0;
      ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error("read dump", errno));
      }
      if (n == 0) {
        rewriter.finish(ready);
        ended = true;
      } else {
        rewriter.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)), ready);
      }
    }
    // buf may be smaller than what is ready: 65536 bytes go out in 16 calls of 4096, with sent
    // marking the place between them.
    const std::size_t count = std::min(buf.size(), ready.size() - sent);
    std::copy_n(ready.data() + sent, count, buf.data());
    sent += count;
    return count;
  };
  // --defaults-file first and alone: no other option file (root's own
  // ~/.my.cnf included) can put the administrator back in.
  return runCommandWithReader(600s, reader, mysqlClient(),
                              {"--defaults-file=" + optionDir_ + "/" + kOptionFile, "--sandbox", "--local-infile=0",
                               "--default-character-set=utf8mb4", std::string(database)});
}

}  // namespace qm
