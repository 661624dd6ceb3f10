/*
 * Translates between account or group names and numeric ids. A user's id comes from running the id
 * program, while groups and uids are looked up through the reentrant libc calls, with a buffer
 * owned by each call.
 */
#include "host/user_ids.h"

#include <grp.h>
#include <pwd.h>

#include <chrono>
#include <vector>

#include "base/file_write.h"
#include "base/text.h"
#include "host/runner.h"

namespace qm {

Result<uid_t> userIdOf(const std::string& user) {
  RunOutput id = runCommand(std::chrono::seconds(10), "id", {"-u", user});
  if (!id.ok()) return fail(*id.error);
  std::string text(trimSpace(id.output));
  // Nine digits at most, so the value fits a 32-bit uid_t and stoul cannot throw: 999999999
  // passes, 1000000000 is refused.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) {
    return fail("lookup site user " + user + ": unexpected id output");
  }
  return static_cast<uid_t>(std::stoul(text));
}

Result<gid_t> groupIdOf(const std::string& group) {
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getgrnam_r(group.c_str(), &entry, buf.data(), buf.size(), &found);
  // getgrnam_r returns 0 with a null result for an unknown name, so rc separates that from a
  // failed lookup.
  if (found == nullptr) return fail(rc != 0 ? fileError("look up group", group, rc) : Error("unknown group " + group));
  return found->gr_gid;
}

std::optional<UidAccount> accountOfUid(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  // The entry's strings point into buf, so they are copied before it goes away.
  return UidAccount{found->pw_name ? found->pw_name : "", found->pw_dir ? found->pw_dir : ""};
}

std::string describeUid(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  if (std::optional<UidAccount> account = accountOfUid(uid); account && !account->name.empty()) {
    text += " (" + account->name + ")";
  }
  return text;
}

}  // namespace qm
