/*
 * Applies one action to an existing mailbox: the stored record is read, gaps are filled, the
 * action changes it in memory, and the map lines are rewritten from the result. The record is
 * saved only after the lines succeed, and the services reload last, so a failed step returns
 * before the reload.
 */
#include "base/text.h"
#include "host/random.h"
#include "mail/mailbox.h"

namespace qm {

Result<std::string> mailboxUpdate(const CapabilityPayload& payload, const MailboxPaths& paths) {
  const std::string address = toLower(trimSpace(payload.mailbox));
  // A mailbox of an earlier version keeps its recorded Maildir; an address
  // the create rule refuses that has no mailbox stays refused.
  MailboxParts parts = QM_TRY(existingMailboxParts(paths, address));
  MailboxMeta meta = readMailboxMeta(paths, address);
  if (meta.maildir.empty()) meta.maildir = parts.maildir;
  if (meta.createdAt.empty()) meta.createdAt = utcTimestamp(std::time(nullptr));
  if (meta.quotaGb < 1) meta.quotaGb = 15;

  std::string action(trimSpace(payload.action));
  // A request without an action must therefore carry a valid quotaGb.
  if (action.empty()) action = "update_quota";
  if (action == "suspend") {
    meta.status = "suspended";
  } else if (action == "unsuspend") {
    meta.status = "active";
  } else if (action == "update_quota") {
    if (payload.quotaGb < 1 || payload.quotaGb > 10240) return fail("quotaGb must be between 1 and 10240");
    meta.quotaGb = payload.quotaGb;
  } else if (action == "reset_password") {
    std::string password(trimSpace(payload.password));
    if (password.empty()) password = randomPassword();
    meta.passwordHash = dovecotPasswordHash(password);
    // A password reset also lifts a suspension.
    meta.status = "active";
  } else {
    return fail("unsupported mailbox update action: " + action);
  }
  // This random password is not reported, so logging in takes a later reset_password.
  if (meta.passwordHash.empty()) meta.passwordHash = dovecotPasswordHash(randomPassword());

  // Decided by the status, not the action: a quota change on a suspended mailbox keeps it
  // suspended.
  if (meta.status == "suspended") {
    QM_TRY(removeMailboxLine(paths.maps.mailboxes(), address));
    QM_TRY(removeMailboxLine(paths.maps.aliases(), address));
    // The "!" makes the hash match no password. The record keeps the hash without it, so unsuspend
    // brings the old password back.
    QM_TRY(upsertLine(paths.maps.users(), address, ":",
                      dovecotUserValue("!" + meta.passwordHash, parts.maildir, meta.quotaGb,
                                       installedDovecotUserForm())));
  } else {
    QM_TRY(writeActiveMailboxLines(paths, address, parts, meta.passwordHash, meta.quotaGb));
  }
  meta.updatedAt = utcTimestamp(std::time(nullptr));
  QM_TRY(writeMailboxMeta(paths, meta));
  reloadMailServices(paths.maps);
  return "mailbox " + address + " " + action + " applied";
}

Result<std::string> capabilityMailboxUpdate(CapabilityPayload payload) { return mailboxUpdate(payload, {}); }

}  // namespace qm
