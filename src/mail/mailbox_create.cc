#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/confined_dir.h"
#include "base/file_write.h"
#include "base/text.h"
#include "host/random.h"
#include "host/user_ids.h"
#include "mail/mailbox.h"
#include "core/site_identity.h"

namespace qm {
namespace {

struct VmailIds {
  uid_t uid;
  gid_t gid;
};

// The account comes from the installer; without it ownership is left as is,
// like a failed chown.
std::optional<VmailIds> vmailIds() {
  Result<uid_t> uid = userIdOf("vmail");
  Result<gid_t> gid = groupIdOf("vmail");
  if (!uid || !gid) return std::nullopt;
  return VmailIds{*uid, *gid};
}

// The storage root belongs to root's tree above it; made for vmail when missing.
Result<ConfinedDir> openStorageRoot(const std::string& root, const std::optional<VmailIds>& ids) {
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(fileError("stat", root, errno));
    QM_TRY(makeDirs(root, 0700));
    ConfinedDir made = QM_TRY(ConfinedDir::open(root));
    // On the descriptor just opened, not by name again.
    if (ids && ::fchown(made.fd(), ids->uid, ids->gid) != 0) return fail(fileError("chown", root, errno));
    return made;
  }
  return ConfinedDir::open(root);
}

constexpr const char* kFolders[] = {"", ".Sent", ".Drafts", ".Archive", ".Junk", ".Trash", ".Snoozed"};
constexpr const char* kSubdirs[] = {"cur", "new", "tmp"};

// Everything below the storage root is reachable by vmail, so every name is
// resolved beneath the open root without following links.
Status makeMaildir(const MailboxPaths& paths, const MailboxParts& parts) {
  std::optional<VmailIds> ids = vmailIds();
  ConfinedDir root = QM_TRY(openStorageRoot(paths.storageRoot, ids));
  const std::string domainDir = safeFilePart(parts.domain);
  const std::string maildir = domainDir + "/" + safeFilePart(parts.local);
  bool created = false;
  QM_TRY(root.makeDirs(domainDir, 0700, &created));
  // Postfix delivers and Dovecot reads as vmail: a root-only domain
  // directory would keep both out.
  if (created && ids) QM_TRY(root.chown(domainDir, ids->uid, ids->gid));
  for (const char* folder : kFolders) {
    for (const char* sub : kSubdirs) {
      std::string rel = maildir + "/";
      if (*folder != '\0') rel += std::string(folder) + "/";
      rel += sub;
      QM_TRY(root.makeDirs(rel, 0700));
    }
  }
  if (ids) (void)root.changeTree(maildir, {.uid = ids->uid, .gid = ids->gid});
  return {};
}

}  // namespace

Result<ConfinedDir> openMailStorageRoot(const std::string& root) { return openStorageRoot(root, vmailIds()); }

Result<std::string> mailboxCreate(const CapabilityPayload& payload, const MailboxPaths& paths) {
  const std::string address = toLower(trimSpace(payload.mailbox));
  MailboxParts parts = QM_TRY(mailboxParts(address, paths.storageRoot));
  QM_TRY(makeMaildir(paths, parts));
  QM_TRY(makeDirs(paths.metaDir, 0700));
  std::string password(trimSpace(payload.password));
  if (password.empty()) password = randomPassword();
  const std::string hash = dovecotPasswordHash(password);
  const std::int64_t quota = payload.quotaGb < 1 ? 15 : payload.quotaGb;
  QM_TRY(writeActiveMailboxLines(paths, address, parts, hash, quota));
  reloadMailServices(paths.maps);
  MailboxMeta meta{.mailbox = address,
                   .maildir = parts.maildir,
                   .passwordHash = hash,
                   .quotaGb = quota,
                   .status = "active",
                   .createdAt = utcTimestamp(std::time(nullptr)),
                   .updatedAt = utcTimestamp(std::time(nullptr))};
  QM_TRY(writeMailboxMeta(paths, meta));
  return "mailbox " + address + " provisioned with Maildir storage and Postfix/Dovecot maps";
}

Result<std::string> capabilityMailboxCreate(CapabilityPayload payload) { return mailboxCreate(payload, {}); }

}  // namespace qm
