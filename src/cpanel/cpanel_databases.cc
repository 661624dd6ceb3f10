#include "cpanel/cpanel_databases.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "databases/database_names.h"
#include "host/runner.h"
#include "host/tree_scan.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

ImportComponentReport line(std::string status, std::string detail) {
  return {"database", std::move(status), std::move(detail)};
}

std::string stemOf(const std::string& path) {
  std::string name = baseName(path);
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

ImportComponentReport loadDump(const std::string& dump, const std::string& name) {
  RunOutput created = runCommand(30s, "mysql", {"-e", "CREATE DATABASE IF NOT EXISTS " + mysqlIdentifier(name) + ";"});
  if (!created.ok()) {
    return line("failed", "Create " + name + " failed: " + created.error->message() + "\n" + created.output);
  }
  UniqueFd fd(::open(dump.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return line("failed", fileError("open", dump, errno).message());
  // The dump streams from disk: memory stays flat whatever its size.
  InputReader reader = [&fd](std::span<char> buf) -> Result<std::size_t> {
    for (;;) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(Error("read dump", errno));
    }
  };
  RunOutput loaded = runCommandWithReader(600s, reader, "mysql", {name});
  if (!loaded.ok()) return line("failed", "Import " + name + " failed: " + loaded.error->message() + "\n" + loaded.output);
  return line("imported", "Imported " + name + " from " + dump + ".");
}

}  // namespace

std::string normalizeImportedDBName(std::string_view stem) {
  std::string out = identifierCharacters(stem);
  if (out.empty()) return "imported_database";
  if (out.size() > 48) out.resize(48);
  return out;
}

DatabaseRestore restoreCpanelDatabases(const std::string& accountRoot, bool dryRun) {
  DatabaseRestore result;
  const std::vector<std::string> dumps = findFilesBySuffix(accountRoot + "/mysql", ".sql");
  if (dumps.empty()) {
    result.lines.push_back({"databases", "skipped", "No MySQL/MariaDB .sql dumps found."});
    return result;
  }
  const bool haveClient = dryRun || binaryExists("mysql");
  for (const std::string& dump : dumps) {
    const std::string name = normalizeImportedDBName(stemOf(dump));
    result.names.push_back(name);
    if (dryRun) {
      result.lines.push_back(line("ready", "Found dump " + dump + " for database " + name + "."));
    } else if (!haveClient) {
      result.lines.push_back(line("skipped", "mysql client not installed; left dump staged at " + dump + "."));
    } else {
      result.lines.push_back(loadDump(dump, name));
    }
  }
  return result;
}

}  // namespace qm
