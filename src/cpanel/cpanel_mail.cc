#include "cpanel/cpanel_mail.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/confined_dir.h"
#include "base/text.h"
#include "host/file_reads.h"
#include "host/runner.h"
#include "host/tree_copy.h"
#include "host/user_ids.h"
#include "mail/mail_alias.h"
#include "mail/mail_maps.h"
#include "core/site_identity.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxDepth = 64;

std::vector<std::string> subdirectories(const ConfinedDir& dir, std::string_view rel) {
  std::vector<std::string> out;
  auto entries = dir.list(rel);
  if (!entries) return out;
  for (const ConfinedDir::Entry& e : *entries) {
    if (S_ISDIR(e.type)) out.push_back(e.name);
  }
  return out;
}

void aliasesIn(const ConfinedDir& dir, const std::string& rel, int depth, std::vector<std::string>& out) {
  auto entries = dir.list(rel);
  if (!entries || depth > kMaxDepth) return;
  for (const ConfinedDir::Entry& e : *entries) {
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    if (S_ISDIR(e.type)) {
      aliasesIn(dir, child, depth + 1, out);
      continue;
    }
    if (!S_ISREG(e.type)) continue;
    auto text = readConfinedFile(dir, child, 16 * 1024 * 1024);
    if (!text) continue;
    for (const std::string& raw : splitOn(*text, '\n')) {
      std::string_view line = trimSpace(raw);
      if (line.empty() || line.starts_with('#')) continue;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view source = trimSpace(line.substr(0, colon));
      std::string_view destination = trimSpace(line.substr(colon + 1));
      if (!source.empty() && !destination.empty()) out.push_back(std::string(source) + " -> " + std::string(destination));
    }
  }
}

// A map key is one word: a source with white space inside would let the
// archive write a different key (such as a bare local name) into the map.
bool isSingleWord(std::string_view text) {
  for (char c : text) {
    if (isAsciiSpace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// The Maildir and, when it had to be made, the domain folder belong to vmail:
// delivery and IMAP run as vmail and cannot reach a root-owned folder.
// The archive's folder is looked up under the names of the mailbox text.
Status copyMailbox(const ConfinedDir& store, const ConfinedDir& mailFolder, const std::string& domain,
                   const std::string& local) {
  const std::string safeDomain = safeFilePart(domain);
  const std::string rel = safeDomain + "/" + safeFilePart(local);
  bool domainCreated = false;
  QM_TRY(store.makeDirs(safeDomain, 0750, &domainCreated));
  QM_TRY(store.makeDirs(rel, 0750));
  if (auto source = mailFolder.openDir(domain + "/" + local)) (void)copyTree(*source, store, rel);
  auto uid = userIdOf("vmail");
  auto gid = groupIdOf("vmail");
  if (uid && gid) {
    if (domainCreated) (void)store.chown(safeDomain, *uid, *gid);
    (void)store.changeTree(rel, {.uid = *uid, .gid = *gid});
  }
  return {};
}

}  // namespace

std::vector<std::string> detectMailboxes(const std::string& mailFolder) {
  std::vector<std::string> out;
  auto dir = ConfinedDir::open(mailFolder);
  if (!dir) return out;
  for (const std::string& domainName : subdirectories(*dir, "")) {
    auto domain = normalizeDomain(domainName);
    if (!domain) continue;
    for (const std::string& local : subdirectories(*dir, domainName)) {
      // The folder's own name: mailbox rules, not a rewrite, decide whether
      // it may become a mailbox, so two folders never share one Maildir.
      if (!local.starts_with('.')) out.push_back(toLower(local) + "@" + *domain);
    }
  }
  return out;
}

std::vector<std::string> detectMailAliases(const std::string& accountRoot) {
  std::vector<std::string> out;
  for (const char* folder : {"/va", "/etc/valiases"}) {
    if (auto dir = ConfinedDir::open(accountRoot + folder)) aliasesIn(*dir, "", 0, out);
  }
  return out;
}

bool belongsToImportedDomain(std::string_view domain, std::string_view target) {
  return domain == target || (domain.size() > target.size() && domain.ends_with(target) &&
                              domain[domain.size() - target.size() - 1] == '.');
}

MailRestore restoreCpanelMail(const std::string& accountRoot, std::string_view domain, bool dryRun,
                              const MailboxPaths& paths) {
  MailRestore result;
  const std::string mailFolder = accountRoot + "/homedir/mail";
  if (!directoryExists(mailFolder)) {
    result.lines.push_back({"mail", "skipped", "No homedir/mail folder found."});
    return result;
  }
  std::vector<ImportComponentReport> refused;
  for (std::string& mailbox : detectMailboxes(mailFolder)) {
    if (!belongsToImportedDomain(mailbox.substr(mailbox.find('@') + 1), domain)) continue;
    if (auto parts = mailboxParts(mailbox); !parts) {
      refused.push_back({"mail", "skipped", "Mailbox " + mailbox + " was not imported: " + parts.error().message()});
      continue;
    }
    result.mailboxes.push_back(mailbox);
  }
  for (std::string& alias : detectMailAliases(accountRoot)) {
    const std::size_t arrow = alias.find(" -> ");
    std::string source = alias.substr(0, arrow);
    std::size_t at = source.rfind('@');
    if (at == std::string::npos || !isSingleWord(source)) continue;
    if (!belongsToImportedDomain(toLower(source.substr(at + 1)), domain)) continue;
    // The rules of mail_alias_update: an archive's forwarder is held to what
    // the panel itself would accept (no pipes, files, bare local names).
    source = toLower(source);
    if (!mailboxParts(source)) {
      refused.push_back({"mail", "skipped", "Alias " + source + " was not applied: invalid mailbox"});
      continue;
    }
    auto destinations = parseAliasDestinations(alias.substr(arrow + 4));
    if (!destinations) {
      refused.push_back(
          {"mail", "skipped", "Alias " + source + " was not applied: " + destinations.error().message()});
      continue;
    }
    std::string joined;
    for (const std::string& d : *destinations) joined += (joined.empty() ? "" : ", ") + d;
    result.aliases.push_back(source + " -> " + joined);
  }
  for (ImportComponentReport& line : refused) result.lines.push_back(std::move(line));
  const std::string mailboxCount = std::to_string(result.mailboxes.size());
  const std::string aliasCount = std::to_string(result.aliases.size());
  if (dryRun) {
    result.lines.push_back(
        {"mail", "ready", "Found " + mailboxCount + " mailbox folders and " + aliasCount + " aliases/forwarders."});
    return result;
  }

  const MailMapFiles& maps = paths.maps;
  auto mailDir = ConfinedDir::open(mailFolder);
  auto store = openMailStorageRoot(paths.storageRoot);
  for (const std::string& mailbox : result.mailboxes) {
    const std::size_t at = mailbox.find('@');
    const std::string local = mailbox.substr(0, at);
    const std::string mailDomain = mailbox.substr(at + 1);
    Status copied = !store     ? Status(fail(store.error()))
                    : !mailDir ? Status(fail(mailDir.error()))
                               : copyMailbox(*store, *mailDir, mailDomain, local);
    if (!copied) {
      result.lines.push_back({"mailbox", "failed", copied.error().message()});
      continue;
    }
    (void)upsertLine(maps.mailboxes(), mailbox, " ", safeFilePart(mailDomain) + "/" + safeFilePart(local) + "/");
    (void)upsertLine(maps.aliases(), mailbox, " ", mailbox);
    (void)upsertVirtualMailboxDomain(maps, mailDomain);
  }
  for (const std::string& alias : result.aliases) {
    const std::size_t arrow = alias.find(" -> ");
    const std::string source = alias.substr(0, arrow);
    (void)upsertLine(maps.aliases(), source, " ", alias.substr(arrow + 4));
    if (auto parts = mailboxParts(source)) (void)upsertVirtualMailboxDomain(maps, parts->domain);
  }
  for (const std::string& map : {maps.mailboxes(), maps.aliases(), maps.domains()}) {
    (void)runCommand(30s, "postmap", {map});
  }
  result.lines.push_back({"mail", "imported",
                          "Copied " + mailboxCount + " mailbox folders into /var/vmail and applied " + aliasCount +
                              " aliases."});
  if (result.mailboxes.empty() && !domain.empty()) {
    result.lines.push_back(
        {"mail", "skipped", "Mail folder existed, but no mailbox folders were detected for " + std::string(domain) + "."});
  }
  return result;
}

}  // namespace qm
