#include <unistd.h>

#include <cerrno>

#include "base/file_write.h"
#include "base/text.h"
#include "mail/mailbox.h"

namespace qm {

// The Maildir and the domain's line stay: mail already delivered is kept.
Result<std::string> mailboxDelete(const CapabilityPayload& payload, const MailboxPaths& paths) {
  const std::string address = toLower(trimSpace(payload.mailbox));
  QM_TRY(mailboxParts(address, paths.storageRoot));
  QM_TRY(removeMailboxLine(paths.maps.mailboxes(), address));
  QM_TRY(removeMailboxLine(paths.maps.aliases(), address));
  QM_TRY(removeMailboxLine(paths.maps.users(), address));
  reloadMailServices(paths.maps);
  const std::string meta = mailboxMetaPath(paths, address);
  if (::unlink(meta.c_str()) != 0 && errno != ENOENT) return fail(fileError("remove", meta, errno));
  return "mailbox " + address + " removed from Postfix/Dovecot maps; Maildir data retained";
}

Result<std::string> capabilityMailboxDelete(CapabilityPayload payload) { return mailboxDelete(payload, {}); }

}  // namespace qm
