#include "base/text.h"
#include "mail/mailbox.h"

namespace qm {

// The Maildir and the domain's line stay: mail already delivered is kept.
Result<std::string> mailboxDelete(const CapabilityPayload& payload, const MailboxPaths& paths) {
  const std::string address = toLower(trimSpace(payload.mailbox));
  // Any address of the mailbox pattern: lines and records are keyed by the
  // exact address, and a mailbox made before the stricter Maildir rule can
  // still be removed.
  if (!isMailAddress(address)) return fail("invalid mailbox");
  QM_TRY(removeMailboxLine(paths.maps.mailboxes(), address));
  QM_TRY(removeMailboxLine(paths.maps.aliases(), address));
  QM_TRY(removeMailboxLine(paths.maps.users(), address));
  reloadMailServices(paths.maps);
  QM_TRY(removeMailboxMeta(paths, address));
  return "mailbox " + address + " removed from Postfix/Dovecot maps; Maildir data retained";
}

Result<std::string> capabilityMailboxDelete(CapabilityPayload payload) { return mailboxDelete(payload, {}); }

}  // namespace qm
