#include "sites/backend_port.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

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
      {"site21.example", 35007},
      {"site86.example", 35007},
  };
  for (const auto& c : cases) EXPECT_EQ(formulaBackendPort(c.domain), c.port) << c.domain;
}

TEST(BackendPort, StaysInRange) {
  for (const char* d : {"x.io", "shop.example.co.uk", "a-very-long-name.example.org"}) {
    int port = formulaBackendPort(d);
    EXPECT_GE(port, 30000);
    EXPECT_LE(port, 49999);
    EXPECT_EQ(port, formulaBackendPort(d));
  }
}

TEST(BackendPort, PicksTheNextFreePort) {
  struct Case {
    int formula;
    std::set<int> taken;
    int port;
  } cases[] = {
      {35007, {}, 35007},
      {35007, {35006, 35008}, 35007},
      {35007, {35007}, 35008},
      {35007, {35007, 35008, 35009}, 35010},
      {49999, {49999}, 30000},  // wraps round within the range
      {49998, {49998, 49999, 30000}, 30001},
  };
  for (const auto& c : cases) EXPECT_EQ(pickBackendPort(c.formula, c.taken), c.port) << c.formula;
}

class BackendPortState : public ::testing::Test {
 protected:
  void SetUp() override {
    places_.registry = (dir_.path() / "state" / "backend-ports").string();
    places_.sites = (dir_.path() / "www").string();
    std::filesystem::create_directories(places_.sites);
  }
  void makeSite(const std::string& domain) { std::filesystem::create_directories(places_.sites + "/" + domain); }

  test::TempDir dir_;
  BackendPortPlaces places_;
};

TEST_F(BackendPortState, ASecondSiteOnTheSameFormulaPortGetsTheNextOne) {
  makeSite("site21.example");
  ASSERT_EQ(*assignSiteBackendPort("site21.example", places_), 35007);
  makeSite("site86.example");
  ASSERT_EQ(*assignSiteBackendPort("site86.example", places_), 35008);
  // Kept, and read back the same way by every reader.
  EXPECT_EQ(siteBackendPort("site21.example", places_), 35007);
  EXPECT_EQ(siteBackendPort("site86.example", places_), 35008);
  EXPECT_EQ(*assignSiteBackendPort("site86.example", places_), 35008);
  std::ifstream record(places_.registry + "/site86.example");
  std::string text((std::istreambuf_iterator<char>(record)), {});
  EXPECT_EQ(text, "35008\n");
  EXPECT_EQ(std::filesystem::status(places_.registry).permissions(), std::filesystem::perms::owner_all);
}

TEST_F(BackendPortState, SitesWithoutARecordHoldTheirFormulaPorts) {
  // Made before ports were recorded: both on 35007; the first by name keeps it.
  makeSite("site21.example");
  makeSite("site86.example");
  makeSite("example.com");
  EXPECT_EQ(siteBackendPort("site21.example", places_), 35007);
  EXPECT_EQ(siteBackendPort("site86.example", places_), 35008);
  EXPECT_EQ(*assignSiteBackendPort("site86.example", places_), 35008);
  EXPECT_EQ(*assignSiteBackendPort("site21.example", places_), 35007);
  // A site that collides with nobody keeps its formula port.
  EXPECT_EQ(*assignSiteBackendPort("example.com", places_), 47465);
  EXPECT_EQ(*assignSiteBackendPort("www.example.com", places_), 43723);
}

TEST_F(BackendPortState, ARecordThatIsNotAPortIsIgnored) {
  std::filesystem::create_directories(places_.registry);
  std::ofstream(places_.registry + "/example.com") << "80\n";
  EXPECT_EQ(siteBackendPort("example.com", places_), 47465);
  EXPECT_FALSE(assignSiteBackendPort("not a domain", places_));
}

}  // namespace
}  // namespace qm
