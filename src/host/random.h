// Generated passwords and one-time tokens. Every byte comes from the secure
// random source; if that ever fails the agent stops instead of handing out a
// weak value, so none of these has an error result.
#pragma once

#include <string>
#include <vector>

namespace qm {

// 24 characters of URL-safe base64 from 18 random bytes.
std::string randomPassword();

// 24 characters of URL-safe base64 of SHA-256(labels joined by ":" + 32
// random bytes). The labels only tie the digest to its use.
std::string randomLocalPassword(const std::vector<std::string>& labels);

// 2n lower-case hex digits from n random bytes; n below 1 counts as 10.
std::string randomToken(int n);

}  // namespace qm
