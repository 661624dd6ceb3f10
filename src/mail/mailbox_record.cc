/*
 * Turns an address and a password into the strings a mailbox is made of (Maildir path, map value,
 * Dovecot user line, hash) and keeps its JSON record on disk. A new address passes through
 * mailboxParts, whose result feeds mailboxMapValue and dovecotUserValue; writeActiveMailboxLines
 * puts both into the Postfix and Dovecot files. Records are written under the exact address, while
 * reading and removing also consider the older file name. Nothing here reloads the mail services,
 * so callers do that after changing lines.
 */
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/atomic_file.h"
#include "base/file_write.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "core/release_signature.h"
#include "base/base64.h"
#include "base/regex.h"
#include "host/runner.h"
#include "mail/mailbox.h"
#include "core/site_identity.h"

namespace qm {
namespace {

// Applies to each doveadm run, so trying both schemes can take about 60 seconds before the
// fallback hash is used.
constexpr std::chrono::seconds kHashLimit{30};
constexpr std::size_t kMetaLimit = 1024 * 1024;

}  // namespace

// Matches lower case only, so callers trim and lower-case first. The domain needs a dot and a
// final label of two or more letters: "info@localhost" is refused. "info@-victim.com" still passes
// here and is only turned away by mailboxParts.
bool isMailAddress(std::string_view address) {
  static const RE2 pattern("^[a-z0-9._%+\\-]+@[a-z0-9.\\-]+\\.[a-z]{2,}$");
  return fullMatch(address, pattern);
}

Result<MailboxParts> mailboxParts(std::string_view address, std::string_view storageRoot) {
  if (!isMailAddress(address)) return fail("invalid mailbox");
  // The pattern admits exactly one '@', so the first one found splits the address.
  std::size_t at = address.find('@');
  MailboxParts parts;
  parts.local = std::string(address.substr(0, at));
  parts.domain = std::string(address.substr(at + 1));
  // The Maildir is named by both parts: a part the file-name rule would
  // change ('-victim.com', 'a+b') would share its Maildir with another
  // address, and a local part beginning with '-' reads as an option.
  if (safeFilePart(parts.local) != parts.local || safeFilePart(parts.domain) != parts.domain) {
    return fail("invalid mailbox: " + std::string(address) +
                ": the local part and the domain may hold only a-z, 0-9, '.', '_' and '-', "
                "and may not begin or end with '.' or '-'");
  }
  parts.maildir = std::string(storageRoot) + "/" + safeFilePart(parts.domain) + "/" + safeFilePart(parts.local);
  return parts;
}

// Needs a Maildir that lies below storageRoot and a root without a trailing slash: for
// "/var/vmail" it skips 10 characters and the slash. The slash added at the end is what makes
// Postfix deliver in Maildir format instead of mbox.
std::string mailboxMapValue(const MailboxParts& parts, std::string_view storageRoot) {
  return parts.maildir.substr(storageRoot.size() + 1) + "/";
}

// An unknown version, as when Dovecot is not installed, counts as the 2.3 form.
DovecotUserForm dovecotUserFormOf(std::optional<ProgramVersion> dovecot) {
  return dovecot && *dovecot >= ProgramVersion{2, 4, 0} ? DovecotUserForm::V24 : DovecotUserForm::V23;
}

// Active lines and the suspended line in mailboxUpdate both get their form from here, so the two
// kinds always suit the same Dovecot.
DovecotUserForm installedDovecotUserForm() {
  return dovecotUserFormOf(installedProgramVersion("dovecot", {"--version"}));
}

std::string dovecotUserValue(std::string_view hash, std::string_view maildir, std::int64_t quotaGb,
                             DovecotUserForm form) {
  const std::string dir(maildir);
  const std::string quota = std::to_string(quotaGb) + "G";
  // Follows the passwd-file order: hash, uid, gid, an empty gecos, home, an empty shell, then the
  // extra fields. The empty fields must stay, or the home and the extras would shift.
  const std::string head = std::string(hash) + ":5000:5000::" + dir + "::";
  if (form == DovecotUserForm::V24) {
    return head + "userdb_mail_driver=maildir userdb_mail_path=" + dir + " userdb_mail_inbox_path=" + dir +
           " userdb_quota_storage_size=" + quota;
  }
  return head + "userdb_mail=maildir:" + dir + " userdb_quota_rule=*:storage=" + quota;
}

std::string sha256PasswordHash(std::string_view password) {
  // The URL alphabet is mapped back to standard base64, which Dovecot expects for {SHA256}. A
  // 32-byte digest takes 43 characters without padding, so the loop below adds one '=' to reach
  // 44.
  std::string text = base64UrlEncode(sha256Digest(password));
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  return "{SHA256}" + text;
}

std::string dovecotPasswordHash(std::string_view password) {
  // doveadm asks twice on standard input; a line break inside the password
  // would split it, so such a password takes the fallback.
  bool feedable = password.find_first_of("\r\n") == std::string_view::npos;
  if (feedable && binaryExists("doveadm")) {
    std::string input = std::string(password) + "\n" + std::string(password) + "\n";
    // The stronger scheme comes first; a doveadm that fails on ARGON2ID gets a second chance with
    // SHA512-CRYPT before the SHA-256 fallback.
    for (const char* scheme : {"ARGON2ID", "SHA512-CRYPT"}) {
      RunOutput out = runCommandWithInput(kHashLimit, input, "doveadm", {"pw", "-s", scheme});
      std::string_view hash = trimSpace(out.output);
      // A hash is one line beginning with its scheme; anything else is a complaint.
      if (out.ok() && hash.starts_with("{") && hash.find_first_of(" \n") == std::string_view::npos) {
        // The view points into this run's output, so the hash is copied before that output goes
        // out of scope.
        return std::string(hash);
      }
    }
  }
  return sha256PasswordHash(password);
}

// A time of 0 gives "1970-01-01T00:00:00Z": 20 characters and the terminator, well within the
// buffer.
std::string utcTimestamp(std::time_t when) {
  struct tm utc{};
  ::gmtime_r(&when, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

std::string mailboxMetaPath(const MailboxPaths& paths, std::string_view address) {
  // The address rule admits no "/", and "@" keeps the two parts apart, so
  // two addresses never share a record.
  return paths.metaDir + "/" + std::string(address) + ".json";
}

std::string legacyMailboxMetaPath(const MailboxPaths& paths, std::string_view address) {
  return paths.metaDir + "/" + safeFilePart(address) + ".json";
}

std::string mailboxMetaJson(const MailboxMeta& meta) {
  JsonWriter w(2);
  w.beginObject().field("mailbox", meta.mailbox).field("maildir", meta.maildir);
  // A record without a hash leaves the field out, and mailboxUpdate takes the empty hash it then
  // reads as a sign to make a new one.
  if (!meta.passwordHash.empty()) w.field("passwordHash", meta.passwordHash);
  w.field("quotaGb", static_cast<long long>(meta.quotaGb))
      .field("status", meta.status.empty() ? std::string("active") : meta.status)
      .field("createdAt", meta.createdAt)
      .field("updatedAt", meta.updatedAt)
      .endObject();
  return w.take();
}

namespace {

// Every failure gives nullopt: no file, one over the limit, bad JSON, a value that is not an
// object, or a field that cannot be read. Callers cannot tell these apart.
std::optional<MailboxMeta> readMetaFile(const std::string& path) {
  Result<std::string> text = readFileText(path, kMetaLimit, true);
  if (!text) return std::nullopt;
  Result<Json> json = parseJson(*text);
  if (!json || !json->is_object()) return std::nullopt;
  MailboxMeta meta;
  Status read = JsonFields()
                    .text("mailbox", meta.mailbox)
                    .text("maildir", meta.maildir)
                    .text("passwordHash", meta.passwordHash)
                    .integer("quotaGb", meta.quotaGb)
                    .text("status", meta.status)
                    .text("createdAt", meta.createdAt)
                    .text("updatedAt", meta.updatedAt)
                    .readFrom(*json);
  if (!read) return std::nullopt;
  return meta;
}

// A record under the older name, which several addresses could share,
// counts only when it names this address itself.
std::optional<MailboxMeta> readLegacyMeta(const MailboxPaths& paths, std::string_view address) {
  std::optional<MailboxMeta> meta = readMetaFile(legacyMailboxMetaPath(paths, address));
  if (!meta || meta->mailbox != address) return std::nullopt;
  return meta;
}

}  // namespace

// Never fails: without a usable record the result holds just the address, a quota of 0 and empty
// strings, which mailboxUpdate replaces with defaults.
MailboxMeta readMailboxMeta(const MailboxPaths& paths, std::string_view address) {
  MailboxMeta empty;
  empty.mailbox = std::string(address);
  std::optional<MailboxMeta> meta = readMetaFile(mailboxMetaPath(paths, address));
  if (!meta) meta = readLegacyMeta(paths, address);
  if (!meta) return empty;
  // Only a record under the present name can reach this with no address, since readLegacyMeta
  // insists on a match; its file name says whose it is.
  if (meta->mailbox.empty()) meta->mailbox = std::string(address);
  // Another address's record is not this mailbox's.
  if (meta->mailbox != address) return empty;
  return *meta;
}

Status removeMailboxMeta(const MailboxPaths& paths, std::string_view address) {
  const std::string path = mailboxMetaPath(paths, address);
  // A record that is already gone counts as removed, so a delete can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(fileError("remove", path, errno));
  // Left behind, this file would be found by the next readMailboxMeta and bring the deleted
  // mailbox's data back.
  if (readLegacyMeta(paths, address)) {
    const std::string legacy = legacyMailboxMetaPath(paths, address);
    if (::unlink(legacy.c_str()) != 0 && errno != ENOENT) return fail(fileError("remove", legacy, errno));
  }
  return {};
}

Status writeMailboxMeta(const MailboxPaths& paths, MailboxMeta meta) {
  if (meta.status.empty()) meta.status = "active";
  QM_TRY(makeDirs(paths.metaDir, 0700));
  // Written before the older file is removed, so an interruption leaves both and the reader
  // prefers this one. That is also why a failed unlink below can be ignored.
  QM_TRY(writeFileAtomic(mailboxMetaPath(paths, meta.mailbox), mailboxMetaJson(meta),
                         FileAttributes{.mode = 0600, .keepExisting = true}));
  // The record now lives under its own name; one under the older name goes.
  if (readLegacyMeta(paths, meta.mailbox)) (void)::unlink(legacyMailboxMetaPath(paths, meta.mailbox).c_str());
  return {};
}

Status writeActiveMailboxLines(const MailboxPaths& paths, std::string_view address, const MailboxParts& parts,
                               std::string_view hash, std::int64_t quotaGb) {
  // The first failure returns at once and leaves the lines already written in place.
  QM_TRY(upsertLine(paths.maps.mailboxes(), address, " ", mailboxMapValue(parts, paths.storageRoot)));
  // An exact address is looked up before a catch-all, so mapping it to itself keeps a domain-wide
  // alias from taking its mail.
  QM_TRY(upsertLine(paths.maps.aliases(), address, " ", address));
  QM_TRY(upsertVirtualMailboxDomain(paths.maps, parts.domain));
  return upsertLine(paths.maps.users(), address, ":",
                    dovecotUserValue(hash, parts.maildir, quotaGb, installedDovecotUserForm()));
}

}  // namespace qm
