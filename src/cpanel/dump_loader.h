// Loads an archive's MySQL dumps without handing it the database server. A
// dump is a stranger's input: it runs as the site's own load account, which
// holds rights on the site's imported databases only, through a client in
// sandbox mode that refuses shell and file commands and never reads a local
// file for LOAD DATA. Every DEFINER clause of a dump is rewritten to the
// account itself, which stays, locked, because it is the definer of the views,
// triggers and routines the dumps made.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "host/runner.h"

namespace qm {

// "qm__load_" and 16 hex digits of the site's SHA-256. The agent's own
// accounts begin with "qm__", which no derived site name does.
std::string dumpLoadAccount(std::string_view site);

class DumpLoader {
 public:
  // Unlocks the site's load account with a fresh password that lives only in
  // a root-only option file for this import.
  static Result<DumpLoader> open(std::string_view site);
  DumpLoader(DumpLoader&&) noexcept;
  DumpLoader& operator=(DumpLoader&&) = delete;
  // Locks the account again and removes the option file.
  ~DumpLoader();

  // Lets the account reach one more of the site's databases.
  Status grant(std::string_view database);
  // The dump file streamed into database, its DEFINER clauses rewritten.
  RunOutput load(const std::string& dump, std::string_view database);

 private:
  DumpLoader(std::string account, std::string optionDir) : account_(std::move(account)), optionDir_(std::move(optionDir)) {}
  std::string account_;
  std::string optionDir_;
};

// An agent killed mid-import never ran the destructor: every load account is
// locked again and every option file left in /run removed. Run before an
// import, when no other load is under way.
void lockLeftoverDumpLoadAccounts();

// Statements on the client's standard input as the server's administrator
// (root over its socket), output as tab-separated rows without headers,
// values unescaped.
RunOutput runAdminStatements(std::string_view statements);

}  // namespace qm
