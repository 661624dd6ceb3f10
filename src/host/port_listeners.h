// Who listens on which TCP port. The kernel lists every socket of the
// agent's network namespace in /proc/net/tcp and /proc/net/tcp6 with its
// local address and port, its state and the uid of its owner, readable by
// anyone: that tells a site's own app from another tenant who got to the
// site's loopback port first.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm {

struct PortListener {
  int port = 0;
  uid_t uid = 0;
  bool operator==(const PortListener&) const = default;
};

// The listening sockets (state 0A) of one such file's text, on any local
// address; the header line and lines that do not read as a socket are
// skipped.
std::vector<PortListener> parseProcNetTcp(std::string_view text);

// Both files; tcp6 may be missing on a host without IPv6.
Result<std::vector<PortListener>> listeningSockets();

// The owners of the listeners on port, each once, in the order found.
std::vector<uid_t> portHolders(const std::vector<PortListener>& listeners, int port);

// Who may hold a port: a test of the owner's uid, and how to name them.
struct PortOwner {
  std::function<bool(uid_t)> accepts;
  std::string name;
};

// The first listener on port whose owner the rule does not accept, as
// "port 47465 is held by a process of uid 1003 (qm_b_example), not of <name>";
// nothing when every listener there is accepted (or none listens).
std::optional<Error> foreignHolder(const std::vector<PortListener>& listeners, int port, const PortOwner& owner);

}  // namespace qm
