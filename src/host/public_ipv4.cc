/*
 * Picks the address under which the server can be reached from outside, from what the system
 * reports about its interfaces. The getifaddrs entries are first grouped by interface, with raw
 * address bytes copied out of the system's list. The selection then walks the groups in order,
 * reduces each address to four bytes where possible, and formats the first one that passes the
 * filters. An empty string stands both for a failed listing and for no match.
 */
#include "host/public_ipv4.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace qm {

std::optional<IPv4Bytes> asIPv4(const std::vector<std::uint8_t>& raw) {
  if (raw.size() == 4) return IPv4Bytes{raw[0], raw[1], raw[2], raw[3]};
  if (raw.size() == 16) {
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(raw.begin(), raw.begin() + 12, kMappedPrefix)) {
      return IPv4Bytes{raw[12], raw[13], raw[14], raw[15]};
    }
  }
  return std::nullopt;
}

bool isExcludedIPv4(const IPv4Bytes& ip) {
  if (ip == IPv4Bytes{0, 0, 0, 0} || ip == IPv4Bytes{255, 255, 255, 255}) return true;
  if (ip[0] == 127) return true;                   // loopback
  if (ip[0] == 169 && ip[1] == 254) return true;   // link-local
  // The mask keeps the top four bits, so first octets 224 to 239 match.
  if ((ip[0] & 0xf0) == 224) return true;          // multicast
  return false;
}

bool isPrivateIPv4(const IPv4Bytes& ip) {
  if (ip[0] == 10) return true;
  if (ip[0] == 172 && (ip[1] & 0xf0) == 16) return true;
  if (ip[0] == 192 && ip[1] == 168) return true;
  return false;
}

std::string formatIPv4(const IPv4Bytes& ip) {
  std::string out;
  for (std::size_t i = 0; i < ip.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(ip[i]);
  }
  return out;
}

std::string selectPublicIPv4(const std::vector<InterfaceAddresses>& interfaces) {
  for (const auto& iface : interfaces) {
    if (!(iface.flags & IFF_UP) || (iface.flags & IFF_LOOPBACK)) continue;
    for (const auto& raw : iface.addresses) {
      auto ip = asIPv4(raw);
      if (!ip || isExcludedIPv4(*ip) || isPrivateIPv4(*ip)) continue;
      return formatIPv4(*ip);
    }
  }
  return "";
}

namespace {

// getifaddrs names IPv4 alias addresses by their label ("eth0:1"); they
// belong to the interface before the colon.
std::string_view interfaceOf(const char* name) {
  std::string_view n = name ? name : "";
  // Without a colon find gives npos, and substr then keeps the whole name.
  return n.substr(0, n.find(':'));
}

}  // namespace

std::string detectPublicIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";

  // getifaddrs gives one entry per (interface, address); gather them per
  // interface, interfaces in the order they first appear.
  std::vector<InterfaceAddresses> interfaces;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    std::string_view name = interfaceOf(it->ifa_name);
    auto found = std::find_if(interfaces.begin(), interfaces.end(),
                              [&](const InterfaceAddresses& i) { return i.name == name; });
    if (found == interfaces.end()) {
      // The flags come from the first entry with this name; later entries only add addresses.
      interfaces.push_back(InterfaceAddresses{std::string(name), it->ifa_flags, {}});
      found = interfaces.end() - 1;
    }
    // An entry may carry no address. Its interface is recorded by now, which keeps its place in
    // the order.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // sin_addr is in network byte order, so its bytes already stand in dotted order.
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
      found->addresses.emplace_back(b, b + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
      found->addresses.emplace_back(b, b + 16);
    }
  }
  // The groups own copies of names and bytes, so the list can go before the selection runs.
  freeifaddrs(list);
  return selectPublicIPv4(interfaces);
}

}  // namespace qm
