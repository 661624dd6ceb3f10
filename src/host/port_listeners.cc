/*
 * Finds which uids listen on a TCP port by parsing the kernel's socket tables. The parser turns
 * table text into port and uid pairs, listeningSockets merges the IPv4 and IPv6 tables, and the
 * last two functions work on that list without reading anything again. The answer is therefore a
 * snapshot, as old as the list passed in.
 */
#include "host/port_listeners.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "base/file_write.h"
#include "base/text.h"
#include "host/user_ids.h"

namespace qm {
namespace {

constexpr std::size_t kTableLimit = 64 * 1024 * 1024;
constexpr std::string_view kListenState = "0A";

bool allHex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
  });
}

template <class T>
bool parseNumber(std::string_view text, int base, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  // The number must fill the whole text: "80x" is refused although from_chars alone would accept
  // its leading 80.
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): the port.
bool localPort(std::string_view address, int& port) {
  std::size_t colon = address.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = address.substr(0, colon);
  std::string_view hexPort = address.substr(colon + 1);
  if ((host.size() != 8 && host.size() != 32) || !allHex(host)) return false;
  if (hexPort.size() != 4 || !allHex(hexPort)) return false;
  // The port is in hexadecimal, so "1F90" gives 8080; four digits keep it within 0 to 65535.
  return parseNumber(hexPort, 16, port);
}

}  // namespace

std::vector<PortListener> parseProcNetTcp(std::string_view text) {
  std::vector<PortListener> out;
  for (const std::string& line : splitOn(text, '\n')) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    std::vector<std::string> f = fields(line);
    // The header's first word, "sl", has no colon, which drops that line. The size test also makes
    // the indexes up to f[7] valid.
    if (f.size() < 10 || !f[0].ends_with(':') || f[3] != kListenState) continue;
    PortListener listener;
    std::uint32_t uid = 0;
    if (!localPort(f[1], listener.port) || !parseNumber(f[7], 10, uid)) continue;
    listener.uid = static_cast<uid_t>(uid);
    out.push_back(listener);
  }
  return out;
}

Result<std::vector<PortListener>> listeningSockets() {
  std::vector<PortListener> all;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    Result<std::string> text = readFileText(path, kTableLimit);
    if (!text) {
      // Only an absent tcp6 is tolerated. Any other failure ends the call, so a partial list is
      // not mistaken for a full one.
      if (std::string_view(path).ends_with("6") && text.error().sysErrno() == ENOENT) continue;
      return failWrap("list listening sockets", std::move(text).error());
    }
    std::vector<PortListener> found = parseProcNetTcp(*text);
    all.insert(all.end(), found.begin(), found.end());
  }
  return all;
}

std::vector<uid_t> portHolders(const std::vector<PortListener>& listeners, int port) {
  std::vector<uid_t> uids;
  for (const PortListener& l : listeners) {
    // A uid listening on both IPv4 and IPv6 is reported once.
    if (l.port == port && std::find(uids.begin(), uids.end(), l.uid) == uids.end()) uids.push_back(l.uid);
  }
  return uids;
}

std::optional<Error> foreignHolder(const std::vector<PortListener>& listeners, int port, const PortOwner& owner) {
  for (uid_t uid : portHolders(listeners, port)) {
    if (!owner.accepts(uid)) {
      return Error("port " + std::to_string(port) + " is held by a process of " + describeUid(uid) + ", not of " +
                   owner.name);
    }
  }
  return std::nullopt;
}

}  // namespace qm
