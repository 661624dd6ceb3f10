#include "sites/backend_port.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(BackendPort, CrcOfTheDomainModuloRange) {
  struct Case {
    const char* domain;
    int port;
  } cases[] = {
      {"example.com", 47465},      // CRC-32 3069857465
      {"www.example.com", 43723},
      {"", 30000},                 // CRC-32 of nothing is 0
      {"a", 30000 + static_cast<int>(0xe8b7be43u % 20000u)},
  };
  for (const auto& c : cases) EXPECT_EQ(siteBackendPort(c.domain), c.port) << c.domain;
}

TEST(BackendPort, StaysInRange) {
  for (const char* d : {"x.io", "shop.example.co.uk", "a-very-long-name.example.org"}) {
    int port = siteBackendPort(d);
    EXPECT_GE(port, 30000);
    EXPECT_LE(port, 49999);
    EXPECT_EQ(port, siteBackendPort(d));
  }
}

}  // namespace
}  // namespace qm
