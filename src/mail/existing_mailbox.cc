#include <optional>

#include "base/text.h"
#include "core/site_identity.h"
#include "mail/mailbox.h"

namespace qm {
namespace {

// The value of the address's first line in a map, after key + separator.
std::optional<std::string> mapValue(const std::string& path, std::string_view address, char separator) {
  const std::string prefix = std::string(address) + separator;
  Result<std::vector<std::string>> lines = readLines(path);
  if (!lines) return std::nullopt;
  for (const std::string& line : *lines) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return std::nullopt;
}

// Where the mailbox's own lines say its Maildir is: the record, then the
// Dovecot user line (which a suspended mailbox keeps), then the mailbox map.
std::optional<std::string> recordedMaildir(const MailboxPaths& paths, std::string_view address) {
  MailboxMeta meta = readMailboxMeta(paths, address);
  if (!meta.maildir.empty()) return meta.maildir;
  if (std::optional<std::string> user = mapValue(paths.maps.users(), address, ':')) {
    // hash:uid:gid::home::extra fields
    std::vector<std::string> fields = splitOn(*user, ':');
    if (fields.size() > 4 && !fields[4].empty()) return fields[4];
  }
  if (std::optional<std::string> value = mapValue(paths.maps.mailboxes(), address, ' ')) {
    return paths.storageRoot + "/" + *value;
  }
  return std::nullopt;
}

// The Maildir must be <storage root>/<domain>/<folder>, as every version
// made it: one folder of the mailbox's own domain, no name a rewrite would
// change, nothing that climbs out.
Status checkRecordedMaildir(const MailboxPaths& paths, const MailboxParts& parts, std::string maildir) {
  const std::string refused = "invalid mailbox: " + parts.local + "@" + parts.domain + ": recorded Maildir " +
                              maildir + " is not a Maildir of " + parts.domain + " below " + paths.storageRoot;
  while (maildir.ends_with('/')) maildir.pop_back();
  const std::string root = paths.storageRoot + "/";
  if (!maildir.starts_with(root)) return fail(refused);
  std::vector<std::string> names = splitOn(std::string_view(maildir).substr(root.size()), '/');
  if (names.size() != 2 || names[0] != safeFilePart(parts.domain)) return fail(refused);
  if (names[1].empty() || safeFilePart(names[1]) != names[1]) return fail(refused);
  return {};
}

}  // namespace

Result<MailboxParts> existingMailboxParts(const MailboxPaths& paths, std::string_view address) {
  Result<MailboxParts> strict = mailboxParts(address, paths.storageRoot);
  if (strict || !isMailAddress(address)) return strict;
  MailboxParts parts;
  const std::size_t at = address.find('@');
  parts.local = std::string(address.substr(0, at));
  parts.domain = std::string(address.substr(at + 1));
  // Only the local part may be of the older kind.
  if (safeFilePart(parts.domain) != parts.domain) return strict;
  std::optional<std::string> maildir = recordedMaildir(paths, address);
  if (!maildir) return strict;
  QM_TRY(checkRecordedMaildir(paths, parts, *maildir));
  while (maildir->ends_with('/')) maildir->pop_back();
  parts.maildir = std::move(*maildir);
  return parts;
}

}  // namespace qm
