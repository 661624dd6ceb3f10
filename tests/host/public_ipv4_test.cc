/*
 * Checks which address is chosen as the host's public IPv4 address. The helpers turn textual
 * addresses into the raw bytes of an interface list, so each table row describes a whole machine
 * without touching the real network. The last test covers the step that recognises IPv4 in raw
 * bytes.
 */
#include "host/public_ipv4.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <initializer_list>

namespace qm {
namespace {

// Raw bytes of a textual address, as the interface list carries them.
std::vector<std::uint8_t> raw(const std::string& text) {
  // Sixteen bytes hold either family; the length of the returned vector, 4 or 16, is what tells
  // the families apart afterwards.
  std::uint8_t buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return {buf, buf + 4};
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return {buf, buf + 16};
  ADD_FAILURE() << "bad address in test: " << text;
  return {};
}

// Both flags are set so that a row can drop IFF_UP alone, as the "down interface" row does with
// IFF_RUNNING.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

InterfaceAddresses iface(std::string name, unsigned flags, std::initializer_list<const char*> addrs) {
  InterfaceAddresses i{std::move(name), flags, {}};
  for (const char* a : addrs) i.addresses.push_back(raw(a));
  return i;
}

TEST(PublicIPv4Test, SelectionTable) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddresses> interfaces;
    std::string want;
  };
  const Case cases[] = {
      {"private only", {iface("eth0", kUp, {"10.0.0.5"})}, ""},
      {"public on a later interface",
       {iface("lo", kUp | IFF_LOOPBACK, {"127.0.0.1"}), iface("eth0", kUp, {"10.0.0.5"}),
        iface("eth1", kUp, {"203.0.113.7"})},
       "203.0.113.7"},
      {"first public wins",
       {iface("eth0", kUp, {"192.168.1.2", "198.51.100.1", "198.51.100.2"}),
        iface("eth1", kUp, {"203.0.113.7"})},
       "198.51.100.1"},
      {"loopback interface skipped", {iface("lo", kUp | IFF_LOOPBACK, {"203.0.113.1"})}, ""},
      {"down interface skipped",
       {iface("eth0", IFF_RUNNING, {"203.0.113.1"}), iface("eth1", kUp, {"203.0.113.2"})},
       "203.0.113.2"},
      {"excluded ranges",
       {iface("eth0", kUp,
              {"127.0.0.2", "169.254.10.1", "224.0.0.1", "239.255.255.250", "0.0.0.0",
               "255.255.255.255"})},
       ""},
      {"private ranges",
       {iface("eth0", kUp, {"10.255.0.1", "172.16.0.1", "172.31.255.254", "192.168.0.1"})}, ""},
      {"just outside 172.16/12", {iface("eth0", kUp, {"172.32.0.1"})}, "172.32.0.1"},
      {"just below 172.16/12", {iface("eth0", kUp, {"172.15.255.255"})}, "172.15.255.255"},
      {"shared address space is public", {iface("eth0", kUp, {"100.64.0.1"})}, "100.64.0.1"},
      {"reserved range is public", {iface("eth0", kUp, {"240.0.0.1"})}, "240.0.0.1"},
      {"plain ipv6 skipped", {iface("eth0", kUp, {"2001:db8::1", "fe80::1"})}, ""},
      {"ipv4-mapped ipv6 counts", {iface("eth0", kUp, {"2001:db8::1", "::ffff:203.0.113.9"})},
       "203.0.113.9"},
      {"ipv4-mapped private excluded", {iface("eth0", kUp, {"::ffff:10.1.2.3"})}, ""},
      {"no interfaces", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selectPublicIPv4(c.interfaces), c.want) << c.name;
  }
}

TEST(PublicIPv4Test, AsIPv4RecognisesOnlyFourByteAndMappedForms) {
  EXPECT_EQ(asIPv4(raw("198.51.100.4")), (IPv4Bytes{198, 51, 100, 4}));
  EXPECT_EQ(asIPv4(raw("::ffff:198.51.100.4")), (IPv4Bytes{198, 51, 100, 4}));
  // IPv4-compatible (::a.b.c.d) is not the mapped form.
  EXPECT_EQ(asIPv4(raw("::198.51.100.4")), std::nullopt);
  // Three bytes fit neither family, so the length has to be checked before the bytes are read.
  EXPECT_EQ(asIPv4({1, 2, 3}), std::nullopt);
}

}  // namespace
}  // namespace qm
