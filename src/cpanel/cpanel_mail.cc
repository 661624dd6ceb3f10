#include "cpanel/cpanel_mail.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/atomic_file.h"
#include "base/confined_dir.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "host/file_reads.h"
#include "host/runner.h"
#include "host/tree_copy.h"
#include "host/user_ids.h"
#include "mail/mail_alias.h"
#include "mail/mail_maps.h"
#include "sites/host_name_owner.h"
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

std::string_view lineKey(std::string_view line) { return line.substr(0, line.find_first_of(" :")); }

std::optional<std::string> claimOf(const CpanelMailPaths& paths, const std::string& domain) {
  auto text = readFileText(paths.claims + "/" + safeFilePart(domain), 4096, true);
  if (!text) return std::nullopt;
  std::string holder(trimSpace(*text));
  if (holder.empty()) return std::nullopt;
  return holder;
}

// Root-only state: the site's later imports may merge into this mail again.
void recordClaim(const CpanelMailPaths& paths, const std::string& domain, const std::string& site) {
  if (!makeDirs(paths.claims, 0700)) return;
  auto dir = ConfinedDir::open(paths.claims);
  if (dir) (void)writeFileAt(*dir, safeFilePart(domain), site + "\n", {.mode = 0600});
}

// The server's answers, read once: the map keys and the store's domain folders.
class ServerMail {
 public:
  explicit ServerMail(const MailboxPaths& paths) : paths_(paths) {}

  bool hasMail(const std::string& domain) {
    if (!loaded_) load();
    if (unreadable_) return true;
    const std::string suffix = "@" + domain;
    for (const std::string& key : keys_) {
      if (key.ends_with(suffix)) return true;
    }
    auto store = ConfinedDir::open(paths_.storageRoot);
    if (!store) return false;
    auto found = store->lstat(safeFilePart(domain));
    return !found || found->has_value();
  }

 private:
  void load() {
    loaded_ = true;
    for (const std::string& map : {paths_.maps.mailboxes(), paths_.maps.aliases(), paths_.maps.users()}) {
      auto lines = readLines(map);
      if (!lines) {
        // A map that cannot be read may hold anything: every name counts as held.
        unreadable_ = true;
        continue;
      }
      for (const std::string& line : *lines) keys_.emplace_back(lineKey(line));
    }
  }

  const MailboxPaths& paths_;
  bool loaded_ = false;
  bool unreadable_ = false;
  std::vector<std::string> keys_;
};

}  // namespace

std::optional<std::string> mailDomainRefusal(const std::string& domain, const std::string& target,
                                             const MailDomainFacts& facts) {
  if (domain == target) return std::nullopt;
  // The name itself and each name between it and the import's domain: a site
  // serving shop.example.com holds the mail of a.shop.example.com too.
  for (std::string name = domain; name.size() > target.size() && name.find('.') != std::string::npos;
       name = name.substr(name.find('.') + 1)) {
    if (Status free = facts.hostNameFree(name); !free) return free.error().message();
  }
  if (std::optional<std::string> holder = facts.importedFor(domain)) {
    if (*holder == target) return std::nullopt;
    return "the mail of " + domain + " was imported for site " + *holder;
  }
  if (facts.hasMail(domain)) return domain + " already has mailboxes or aliases on this server";
  return std::nullopt;
}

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
                              const CpanelMailPaths& paths) {
  MailRestore result;
  const std::string mailFolder = accountRoot + "/homedir/mail";
  if (!directoryExists(mailFolder)) {
    result.lines.push_back({"mail", "skipped", "No homedir/mail folder found."});
    return result;
  }
  const std::string target(domain);
  const std::string site = baseName(siteRoot(target));
  ServerMail server(paths.mail);
  const MailDomainFacts facts{
      .hostNameFree = [&site](const std::string& host) { return checkHostNameFree(host, site); },
      .importedFor = [&paths](const std::string& name) { return claimOf(paths, name); },
      .hasMail = [&server](const std::string& name) { return server.hasMail(name); },
  };
  // Decided before anything is written: this import's own first mailbox of a
  // name must not make its second one look held.
  std::map<std::string, std::optional<std::string>> decided;
  auto refusal = [&](const std::string& mailDomain) -> const std::optional<std::string>& {
    auto it = decided.find(mailDomain);
    if (it == decided.end()) it = decided.emplace(mailDomain, mailDomainRefusal(mailDomain, target, facts)).first;
    return it->second;
  };
  std::set<std::string> taken;

  std::vector<ImportComponentReport> refused;
  for (std::string& mailbox : detectMailboxes(mailFolder)) {
    const std::string mailDomain = mailbox.substr(mailbox.find('@') + 1);
    if (!belongsToImportedDomain(mailDomain, domain)) continue;
    if (auto parts = mailboxParts(mailbox); !parts) {
      refused.push_back({"mail", "skipped", "Mailbox " + mailbox + " was not imported: " + parts.error().message()});
      continue;
    }
    if (const auto& why = refusal(mailDomain)) {
      refused.push_back({"mail", "skipped", "Mailbox " + mailbox + " was not imported: " + *why});
      continue;
    }
    taken.insert(mailDomain);
    result.mailboxes.push_back(mailbox);
  }
  for (std::string& alias : detectMailAliases(accountRoot)) {
    const std::size_t arrow = alias.find(" -> ");
    std::string source = alias.substr(0, arrow);
    std::size_t at = source.rfind('@');
    if (at == std::string::npos || !isSingleWord(source)) continue;
    if (!belongsToImportedDomain(toLower(source.substr(at + 1)), domain)) continue;
    // The rules of mail_alias_update: an archive's forwarder is held to what
    // the panel itself would accept (no pipes, files, bare local names). An
    // alias has no Maildir, so the address rule alone applies to its source.
    source = toLower(source);
    if (!isMailAddress(source)) {
      refused.push_back({"mail", "skipped", "Alias " + source + " was not applied: invalid mailbox"});
      continue;
    }
    const std::string sourceDomain = source.substr(source.rfind('@') + 1);
    if (const auto& why = refusal(sourceDomain)) {
      refused.push_back({"mail", "skipped", "Alias " + source + " was not applied: " + *why});
      continue;
    }
    auto destinations = parseAliasDestinations(alias.substr(arrow + 4));
    if (!destinations) {
      refused.push_back(
          {"mail", "skipped", "Alias " + source + " was not applied: " + destinations.error().message()});
      continue;
    }
    taken.insert(sourceDomain);
    // Written as cPanel writes a forwarder's targets: in order, joined by ",".
    result.aliases.push_back(source + " -> " + join(*destinations, ","));
  }
  for (ImportComponentReport& line : refused) result.lines.push_back(std::move(line));
  const std::string mailboxCount = std::to_string(result.mailboxes.size());
  const std::string aliasCount = std::to_string(result.aliases.size());
  if (dryRun) {
    result.lines.push_back(
        {"mail", "ready", "Found " + mailboxCount + " mailbox folders and " + aliasCount + " aliases/forwarders."});
    return result;
  }

  // Without its record a later import of this site only skips the name
  // again: the safe side.
  for (const std::string& name : taken) {
    if (name != target && claimOf(paths, name) != target) recordClaim(paths, name, target);
  }
  const MailMapFiles& maps = paths.mail.maps;
  auto mailDir = ConfinedDir::open(mailFolder);
  auto store = openMailStorageRoot(paths.mail.storageRoot);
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
    (void)upsertVirtualMailboxDomain(maps, source.substr(source.rfind('@') + 1));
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
