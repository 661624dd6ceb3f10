// Finds the server's public IPv4 address among its network interfaces. The
// choice is a pure function over the interface list so it can be checked
// without real interfaces; detectPublicIPv4 feeds it from getifaddrs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

using IPv4Bytes = std::array<std::uint8_t, 4>;

// One interface as the system lists it: its IFF_* flags and its addresses in
// order, each as raw bytes (4 for IPv4, 16 for IPv6).
struct InterfaceAddresses {
  std::string name;
  unsigned flags = 0;
  std::vector<std::vector<std::uint8_t>> addresses;
};

// The IPv4 address carried by raw bytes: four bytes, or an IPv4-mapped IPv6
// address (::ffff:a.b.c.d). Nothing for any other IPv6 address.
std::optional<IPv4Bytes> asIPv4(const std::vector<std::uint8_t>& raw);

// Unspecified, broadcast, loopback, link-local and multicast addresses.
bool isExcludedIPv4(const IPv4Bytes& ip);
// 10/8, 172.16/12 and 192.168/16.
bool isPrivateIPv4(const IPv4Bytes& ip);

// First address, in interface order, that is neither excluded nor private on
// an interface that is up and not loopback; "" when none.
std::string selectPublicIPv4(const std::vector<InterfaceAddresses>& interfaces);

// The host's interfaces via getifaddrs; "" when they cannot be listed.
std::string detectPublicIPv4();

std::string formatIPv4(const IPv4Bytes& ip);

}  // namespace qm
