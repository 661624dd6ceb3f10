// Which account is a site's own, kept in root-only state from create_site
// on: one file per site under /var/lib/quillmere/site-accounts (0600 in
// 0700) naming the account. A request that names no account acts as it,
// and the site's services fall back to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

inline constexpr std::string_view kSiteAccountDir = "/var/lib/quillmere/site-accounts";

// The recorded account of the site (canonical domain), nothing when none is
// recorded or the record is not a site user name.
std::optional<std::string> recordedSiteAccount(std::string_view domain,
                                               std::string_view registry = kSiteAccountDir);

Status recordSiteAccount(std::string_view domain, const std::string& user,
                         std::string_view registry = kSiteAccountDir);

}  // namespace qm
