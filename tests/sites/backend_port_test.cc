/*
 * Checks how a site gets its local backend port and keeps it. A formula turns the domain into a
 * preferred port, and a picker steps past ports already taken. The state tests run both against a
 * temporary registry and sites directory, with listeners and account homes supplied by the
 * fixture. Reading a port with siteBackendPort leaves the record alone, while
 * assignSiteBackendPort writes it and may move it, so the tests often read before and after an
 * assignment.
 */
#include "sites/backend_port.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/temp_dir.h"

namespace qm {
namespace {

// The port is 30000 plus the CRC-32 of the domain modulo 20000. For example.com, 3069857465 leaves
// 17465, which gives 47465; for "a" the remainder is 15907, which gives 45907. The two site names
// at the end share 35007, and the collision tests below rely on that.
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

// The remainder is at most 19999, so 49999 is the highest port. The second call checks that the
// same name gives the same port, which sites without a record depend on.
TEST(BackendPort, StaysInRange) {
  for (const char* d : {"x.io", "shop.example.co.uk", "a-very-long-name.example.org"}) {
    int port = formulaBackendPort(d);
    EXPECT_GE(port, 30000);
    EXPECT_LE(port, 49999);
    EXPECT_EQ(port, formulaBackendPort(d));
  }
}

// The search starts at the formula port and goes up by one. Taken neighbours do not matter unless
// the search reaches them. From 49998 with 49998, 49999 and 30000 taken, it wraps past the top and
// stops at 30001.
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

// Files are real but live in a temporary directory; the listening sockets and the accounts are
// plain members that a test fills in.
class BackendPortState : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry directory is only named here, not created, so the first assignment has to make
    // it.
    places_.registry = (dir_.path() / "state" / "backend-ports").string();
    places_.sites = (dir_.path() / "www").string();
    std::filesystem::create_directories(places_.sites);
    // The lambda reads listening_ when it is called, so a test can change the listeners between
    // two calls without setting the places up again.
    places_.listeners = [this] { return Result<std::vector<PortListener>>(listening_); };
    places_.homeOf = [this](uid_t uid) -> std::optional<std::string> {
      auto at = homes_.find(uid);
      // A uid without an entry has no home, as with an account the system does not know.
      if (at == homes_.end()) return std::nullopt;
      return at->second;
    };
  }
  // A bare directory under the sites directory is enough for a domain to count as an existing
  // site.
  void makeSite(const std::string& domain) { std::filesystem::create_directories(places_.sites + "/" + domain); }

  // value() makes a failed assignment end the test instead of passing on a made-up port.
  int assign(const std::string& domain) { return assignSiteBackendPort(domain, places_).value().port; }

  test::TempDir dir_;
  BackendPortPlaces places_;
  std::vector<PortListener> listening_;
  std::map<uid_t, std::string> homes_;
};

TEST_F(BackendPortState, ASecondSiteOnTheSameFormulaPortGetsTheNextOne) {
  makeSite("site21.example");
  ASSERT_EQ(assign("site21.example"), 35007);
  makeSite("site86.example");
  // Both names come to 35007 by the formula. The first site's record holds that port, so the
  // second gets 35008.
  ASSERT_EQ(assign("site86.example"), 35008);
  // Kept, and read back the same way by every reader.
  EXPECT_EQ(siteBackendPort("site21.example", places_), 35007);
  EXPECT_EQ(siteBackendPort("site86.example", places_), 35008);
  // Assigning again returns the recorded port rather than searching anew.
  EXPECT_EQ(assign("site86.example"), 35008);
  std::ifstream record(places_.registry + "/site86.example");
  std::string text((std::istreambuf_iterator<char>(record)), {});
  EXPECT_EQ(text, "35008\n");
  // The registry is created with mode 0700, so other accounts cannot list or change the records.
  EXPECT_EQ(std::filesystem::status(places_.registry).permissions(), std::filesystem::perms::owner_all);
}

TEST_F(BackendPortState, SitesWithoutARecordHoldTheirFormulaPorts) {
  // Made before ports were recorded: both on 35007; the first by name keeps it.
  makeSite("site21.example");
  // The directories exist but nothing has been assigned, so ports have to be worked out from the
  // site names alone, in name order.
  makeSite("site86.example");
  makeSite("example.com");
  EXPECT_EQ(siteBackendPort("site21.example", places_), 35007);
  EXPECT_EQ(siteBackendPort("site86.example", places_), 35008);
  // The later name is assigned first on purpose: it must still get 35008, because the unrecorded
  // claim of site21.example on 35007 counts. Otherwise the result would depend on which site is
  // written first.
  EXPECT_EQ(assign("site86.example"), 35008);
  EXPECT_EQ(assign("site21.example"), 35007);
  // A site that collides with nobody keeps its formula port.
  EXPECT_EQ(assign("example.com"), 47465);
  // This name has no directory of its own and still gets its formula port.
  EXPECT_EQ(assign("www.example.com"), 43723);
}

TEST_F(BackendPortState, ARecordThatIsNotAPortIsIgnored) {
  std::filesystem::create_directories(places_.registry);
  // 80 is a number but lies outside 30000 to 49999, so the reader falls back to the formula port.
  std::ofstream(places_.registry + "/example.com") << "80\n";
  EXPECT_EQ(siteBackendPort("example.com", places_), 47465);
  // An invalid name is refused before it could become a file name in the registry.
  EXPECT_FALSE(assignSiteBackendPort("not a domain", places_));
}

TEST_F(BackendPortState, APortWhereAnotherAccountListensIsNotFree) {
  // uid 2001 is the site's own account, 2002 another site's, 0 root.
  homes_ = {{2001, places_.sites + "/example.com"}, {2002, places_.sites + "/other.example"}};
  struct Case {
    const char* title;
    std::vector<PortListener> listening;
    int port;
  } cases[] = {
      {"nobody listens", {}, 47465},
      {"another tenant got there first", {{47465, 2002}}, 47466},
      {"an unknown uid as well", {{47465, 4242}, {47466, 4242}}, 47467},
      {"root's services count too", {{47465, 0}}, 47466},
      {"the site's own app from before the records keeps its port", {{47465, 2001}}, 47465},
      {"listeners elsewhere do not matter", {{47464, 2002}, {47467, 0}}, 47465},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case must start without a record, as a recorded port follows the other rules tested
    // below.
    std::filesystem::remove_all(places_.registry);
    listening_ = c.listening;
    // The reader must reach the same answer before anything is recorded. With 47465 and 47466 both
    // held by uid 4242, it passes over both and gives 47467.
    EXPECT_EQ(siteBackendPort("example.com", places_), c.port);
    Result<AssignedBackendPort> got = assignSiteBackendPort("example.com", places_);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->port, c.port);
    // Nothing was recorded before, so even a port other than the formula's is a first assignment
    // and not a move.
    EXPECT_FALSE(got->moved);
  }
}

TEST_F(BackendPortState, ARecordedPortHeldByAnotherAccountMoves) {
  // The trailing slash on the first home is deliberate: it must still match the site's directory.
  homes_ = {{2001, places_.sites + "/example.com/"}, {2002, places_.sites + "/other.example"}};
  struct Case {
    const char* title;
    std::vector<PortListener> listening;
    int port;
    bool moved;
  } cases[] = {
      {"free: kept", {}, 47465, false},
      {"its own app: kept", {{47465, 2001}}, 47465, false},
      {"root, as a container proxy: kept", {{47465, 0}}, 47465, false},
      {"another tenant: moved", {{47465, 2002}}, 47466, true},
      {"another tenant next to its own app: moved", {{47465, 2001}, {47465, 2002}, {47466, 2002}}, 47467, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::filesystem::remove_all(places_.registry);
    // The record is first made with nobody listening, so that the port is 47465 in each case
    // before the listeners appear.
    listening_.clear();
    ASSERT_EQ(assign("example.com"), 47465);
    listening_ = c.listening;
    // Readers keep seeing what the running app was given until a writer moves it.
    EXPECT_EQ(siteBackendPort("example.com", places_), 47465);
    // A root listener does not move a recorded port, though it blocks an unrecorded one in the
    // test above, since root may be holding the port for the site's own container.
    Result<AssignedBackendPort> got = assignSiteBackendPort("example.com", places_);
    ASSERT_TRUE(got) << got.error().message();
    // In the last case the site's own listener does not outweigh the other account's on 47465. The
    // search goes on, finds 47466 held by uid 2002 as well, and ends at 47467.
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->moved, c.moved);
    EXPECT_EQ(siteBackendPort("example.com", places_), c.port);
    // Once moved it stays: the squatter is no reason to move again.
    listening_.clear();
    // The record now holds the new port, so it is kept even though the formula port has become
    // free again.
    EXPECT_EQ(assign("example.com"), c.port);
  }
}

TEST_F(BackendPortState, AnAddedNameKeepsItsPortWhileItsParentsAccountRunsTheApp) {
  // www.example.com serves example.com's files, so its app runs as
  // example.com's account: that listener is the name's own, not a squatter.
  homes_ = {{2001, places_.sites + "/example.com"}, {2002, places_.sites + "/other.example"}};
  const std::string parent = places_.sites + "/example.com";
  // The parent's directory goes in as a third argument, which widens the accepted accounts to the
  // one whose home it is.
  const int first = assignSiteBackendPort("www.example.com", places_, parent).value().port;
  listening_ = {{first, 2001}};
  Result<AssignedBackendPort> again = assignSiteBackendPort("www.example.com", places_, parent);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->port, first);
  EXPECT_FALSE(again->moved);
  EXPECT_TRUE(siteBackendPortOwner("www.example.com", places_, parent).accepts(2001));
  // Without the parent named, the same listener is another account's.
  EXPECT_FALSE(siteBackendPortOwner("www.example.com", places_).accepts(2001));
  listening_ = {{first, 2002}};
  // Naming the parent does not admit everyone: uid 2002 belongs to another site, so its listener
  // still moves the port.
  EXPECT_TRUE(assignSiteBackendPort("www.example.com", places_, parent).value().moved);
}

TEST_F(BackendPortState, TheOwnerRuleNamesTheSite) {
  homes_ = {{2001, places_.sites + "/example.com"}, {2002, places_.sites + "/other.example"}};
  PortOwner owner = siteBackendPortOwner("example.com", places_);
  // Root is accepted as well as the site's account. Uid 2002 has another site's home and uid 4242
  // has none, so both are refused.
  EXPECT_TRUE(owner.accepts(0));
  EXPECT_TRUE(owner.accepts(2001));
  EXPECT_FALSE(owner.accepts(2002));
  EXPECT_FALSE(owner.accepts(4242));
  EXPECT_EQ(owner.name, "an account of site example.com");
}

TEST_F(BackendPortState, UnreadableListenersStopTheAssignment) {
  // Replacing the callback makes the listing itself fail, which differs from an empty list of
  // listeners.
  places_.listeners = [] { return Result<std::vector<PortListener>>(fail("list listening sockets: gone")); };
  Result<AssignedBackendPort> got = assignSiteBackendPort("example.com", places_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "assign backend port: list listening sockets: gone");
  // The failure comes before the record is written. A port chosen without knowing the listeners
  // would otherwise be kept from then on.
  EXPECT_FALSE(std::filesystem::exists(places_.registry + "/example.com"));
}

}  // namespace
}  // namespace qm
