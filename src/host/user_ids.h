// Numeric ids of accounts and groups, for ownership changes made by
// descriptor instead of by chown -R with names.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace qm {

// The user's id as the account tools see it ("id -u"), so accounts from any
// name service count.
Result<uid_t> userIdOf(const std::string& user);
Result<gid_t> groupIdOf(const std::string& group);

}  // namespace qm
