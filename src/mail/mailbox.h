// Virtual mailboxes: the address and Maildir rules, the password hash, the
// metadata record kept for each mailbox, and the three capabilities.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/confined_dir.h"
#include "base/error.h"
#include "host/program_version.h"
#include "core/capability_payload.h"
#include "mail/mail_maps.h"

namespace qm {

// Where mailboxes live; tests move every path below a temporary directory.
struct MailboxPaths {
  MailMapFiles maps;
  std::string metaDir = "/etc/quillmere/mailboxes";
  std::string storageRoot = "/var/vmail";
};

struct MailboxParts {
  std::string local;
  std::string domain;
  std::string maildir;
};

// The mail store's root, made for vmail when missing.
Result<ConfinedDir> openMailStorageRoot(const std::string& root);

// A complete lower-case address (a mailbox, an alias source or destination).
bool isMailAddress(std::string_view address);
// The rule for a new mailbox. The address as passed must already be trimmed
// and lower-cased. An address whose local part or domain is not its own
// safe file part is refused, so no two new mailboxes share a Maildir.
Result<MailboxParts> mailboxParts(std::string_view address, std::string_view storageRoot = "/var/vmail");
// The rule for a mailbox that exists. Earlier versions made mailboxes whose
// local part holds '+' or '%' or begins or ends with '.' or '-': such a one
// is served when its record, Dovecot user line or mailbox map line says
// where its Maildir is, and that Maildir is a folder of its domain below the
// storage root. The Maildir is then the recorded one, never one made from
// the address. Any other address gets mailboxParts' answer.
Result<MailboxParts> existingMailboxParts(const MailboxPaths& paths, std::string_view address);
// "example.com/info/": the Maildir relative to the storage root.
std::string mailboxMapValue(const MailboxParts& parts, std::string_view storageRoot = "/var/vmail");
// The form of a user line's extra fields that the installed Dovecot reads:
// 2.3 takes "userdb_mail=maildir:DIR userdb_quota_rule=*:storage=NG"; 2.4
// dropped both and sets its settings by name.
enum class DovecotUserForm { V23, V24 };
DovecotUserForm dovecotUserFormOf(std::optional<ProgramVersion> dovecot);
DovecotUserForm installedDovecotUserForm();
// The address's fields after "address:" in the Dovecot users file. The home
// field holds the Maildir in both forms.
std::string dovecotUserValue(std::string_view hash, std::string_view maildir, std::int64_t quotaGb,
                             DovecotUserForm form = DovecotUserForm::V23);

// The password reaches doveadm on standard input only; without a working
// doveadm the hash is {SHA256} and the base64 digest.
std::string dovecotPasswordHash(std::string_view password);
std::string sha256PasswordHash(std::string_view password);

struct MailboxMeta {
  std::string mailbox;
  std::string maildir;
  std::string passwordHash;
  std::int64_t quotaGb = 0;
  std::string status;
  std::string createdAt;
  std::string updatedAt;
};

std::string utcTimestamp(std::time_t when);
// "<address>.json" in the metadata directory; the older name was the
// address's safe file part, which two addresses could share.
std::string mailboxMetaPath(const MailboxPaths& paths, std::string_view address);
std::string legacyMailboxMetaPath(const MailboxPaths& paths, std::string_view address);
std::string mailboxMetaJson(const MailboxMeta& meta);
MailboxMeta readMailboxMeta(const MailboxPaths& paths, std::string_view address);
// A record that names another address is not this mailbox's: the result is
// then the empty record of address.
Status writeMailboxMeta(const MailboxPaths& paths, MailboxMeta meta);
Status removeMailboxMeta(const MailboxPaths& paths, std::string_view address);

// Map lines of an active mailbox (mailbox map, alias to itself, domain, user line).
Status writeActiveMailboxLines(const MailboxPaths& paths, std::string_view address, const MailboxParts& parts,
                               std::string_view hash, std::int64_t quotaGb);

Result<std::string> capabilityMailboxCreate(CapabilityPayload payload);
Result<std::string> capabilityMailboxUpdate(CapabilityPayload payload);
Result<std::string> capabilityMailboxDelete(CapabilityPayload payload);
Result<std::string> mailboxCreate(const CapabilityPayload& payload, const MailboxPaths& paths);
Result<std::string> mailboxUpdate(const CapabilityPayload& payload, const MailboxPaths& paths);
Result<std::string> mailboxDelete(const CapabilityPayload& payload, const MailboxPaths& paths);

}  // namespace qm
