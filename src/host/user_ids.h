// Numeric ids of accounts and groups, for ownership changes made by
// descriptor instead of by chown -R with names.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace qm {

// The user's id as the account tools see it ("id -u"), so accounts from any
// name service count.
Result<uid_t> userIdOf(const std::string& user);
Result<gid_t> groupIdOf(const std::string& group);

// The account behind a uid (a socket's owner, say), nothing when none has it.
struct UidAccount {
  std::string name;
  std::string home;
};
std::optional<UidAccount> accountOfUid(uid_t uid);

// "uid 1003 (qm_shop_example_com)", or "uid 1003" for a uid without an account.
std::string describeUid(uid_t uid);

}  // namespace qm
