/*
 * Edits the mail maps by reading a file into trimmed lines, changing the list in memory and
 * writing the whole file back. upsertLine and removeMailboxLine share that path and find an entry
 * through lineMatchesKey. A domain is stored as an anchored pattern, and catch-all lines are
 * dropped both before a domain is added and before a reload. reloadMailServices belongs after the
 * last edit, since it compiles what is on disk at that moment.
 */
#include "mail/mail_maps.h"

#include <cerrno>
#include <chrono>

#include "base/atomic_file.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "host/runner.h"
#include "host/service_manager.h"

namespace qm {
namespace {

constexpr std::size_t kMapLimit = 64 * 1024 * 1024;
constexpr std::chrono::seconds kReloadLimit{30};

Status writeLines(const std::string& path, const std::vector<std::string>& lines) {
  // /etc/quillmere is root's tree: made 0700 when missing, left alone otherwise.
  QM_TRY(makeDirs(parentDir(path), 0700));
  // An empty list gives a single line feed, which readLines reads back as no lines.
  std::string content = join(lines, "\n") + "\n";
  return writeFileAtomic(path, content, FileAttributes{.mode = 0600, .keepExisting = true});
}

}  // namespace

Result<std::vector<std::string>> readLines(const std::string& path) {
  std::vector<std::string> lines;
  Result<std::string> text = readFileText(path, kMapLimit);
  if (!text) {
    // Only a missing map is empty: an edit of a map that cannot be read
    // would otherwise replace it with the one new line.
    if (text.error().sysErrno() == ENOENT) return lines;
    return fail(std::move(text.error()));
  }
  for (const std::string& raw : splitOn(*text, '\n')) {
    std::string_view line = trimSpace(raw);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

bool lineMatchesKey(std::string_view line, std::string_view key) {
  if (line.size() <= key.size() || !line.starts_with(key)) return false;
  char next = line[key.size()];
  return next == ' ' || next == ':';
}

bool lineHasKey(const std::string& path, std::string_view key, std::string_view separator) {
  std::string prefix = std::string(key) + std::string(separator);
  Result<std::vector<std::string>> lines = readLines(path);
  // A map that cannot be read counts as not holding the key.
  if (!lines) return false;
  for (const std::string& line : *lines) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

Status upsertLine(const std::string& path, std::string_view key, std::string_view separator,
                  std::string_view value) {
  std::vector<std::string> lines = QM_TRY(readLines(path));
  std::string newLine = std::string(key) + std::string(separator) + std::string(value);
  bool matched = false;
  // There is no early exit, so a repeated key cannot keep an old value on a later line. A replaced
  // line stays in its position.
  for (std::string& line : lines) {
    if (lineMatchesKey(line, key)) {
      line = newLine;
      matched = true;
    }
  }
  if (!matched) lines.push_back(newLine);
  return writeLines(path, lines);
}

Status removeMailboxLine(const std::string& path, std::string_view key) {
  std::vector<std::string> lines = QM_TRY(readLines(path));
  std::vector<std::string> kept;
  for (std::string& line : lines) {
    if (!lineMatchesKey(line, key)) kept.push_back(std::move(line));
  }
  return writeLines(path, kept);
}

// Quoting makes a dot match only a dot, and the anchors keep notexample.com from matching the
// pattern for example.com.
std::string virtualDomainKey(std::string_view domain) {
  static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
  std::string quoted;
  for (char c : toLower(trimSpace(domain))) {
    if (kMeta.find(c) != std::string_view::npos) quoted += '\\';
    quoted += c;
  }
  return "/^" + quoted + "$/";
}

bool isCatchAllDomainLine(std::string_view line) {
  line = trimSpace(line);
  return line == "/.+/ OK" || line == "/.+/OK" || line.starts_with("/.+/ ");
}

Status removeCatchAllVirtualMailboxDomain(const MailMapFiles& files) {
  std::vector<std::string> lines = QM_TRY(readLines(files.domains()));
  std::vector<std::string> kept;
  for (std::string& line : lines) {
    if (!isCatchAllDomainLine(line)) kept.push_back(std::move(line));
  }
  return writeLines(files.domains(), kept);
}

Status upsertVirtualMailboxDomain(const MailMapFiles& files, std::string_view domain) {
  std::string clean = toLower(trimSpace(domain));
  if (clean.empty()) return {};
  // A '/.+/' line matches any domain, so while it stayed the specific line below would restrict
  // nothing.
  QM_TRY(removeCatchAllVirtualMailboxDomain(files));
  return upsertLine(files.domains(), virtualDomainKey(clean), " ", "OK");
}

void reloadMailServices(const MailMapFiles& files) {
  (void)removeCatchAllVirtualMailboxDomain(files);
  // One failed postmap does not stop the others. The users file is Dovecot's and is not compiled.
  for (const std::string& map : {files.mailboxes(), files.aliases(), files.domains()}) {
    (void)runCommand(kReloadLimit, "postmap", {map});
  }
  (void)systemctlReload(kReloadLimit, "postfix");
  (void)systemctlReload(kReloadLimit, "dovecot");
}

}  // namespace qm
