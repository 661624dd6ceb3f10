/*
 * Keeps one small file per domain holding its account name. Reading and writing apply the same
 * domain and name checks, and a read that fails any of them gives nothing instead of an error.
 */
#include "accounts/site_account_record.h"

#include "accounts/site_account.h"
#include "base/atomic_file.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "core/site_identity.h"

namespace qm {
namespace {

// A valid record is at most 32 bytes: a 31-character name and its newline.
constexpr std::size_t kRecordLimit = 64;

// The domain becomes a file name, so only its normalised spelling is accepted.
bool isCanonical(std::string_view domain) {
  Result<std::string> canonical = normalizeDomain(domain);
  return canonical && *canonical == domain;
}

}  // namespace

std::optional<std::string> recordedSiteAccount(std::string_view domain, std::string_view registry) {
  if (!isCanonical(domain)) return std::nullopt;
  Result<std::string> text = readFileText(std::string(registry) + "/" + std::string(domain), kRecordLimit, true);
  if (!text) return std::nullopt;
  std::string user(trimSpace(*text));
  // Only a name the agent could have made.
  if (!isSiteUserName(user)) return std::nullopt;
  return user;
}

Status recordSiteAccount(std::string_view domain, const std::string& user, std::string_view registry) {
  if (!isCanonical(domain)) return fail("record site account: invalid domain: " + std::string(domain));
  if (!isSiteUserName(user)) return fail("record site account: invalid site user: " + user);
  std::string dir(registry);
  // Parents get 0755 first, so 0700 is asked for the registry directory alone.
  QM_TRY_CTX(makeDirs(parentDir(dir), 0755), "record site account");
  QM_TRY_CTX(makeDirs(dir, 0700), "record site account");
  QM_TRY_CTX(writeFileAtomic(dir + "/" + std::string(domain), user + "\n", {.mode = 0600, .uid = 0, .gid = 0}),
             "record site account");
  return {};
}

}  // namespace qm
