// Which names count as a live release: the rollback writes whatever it
// finds into a unit file.
#include "deploy/current_link.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(LiveReleaseNameTest, OnlySafeNamesDirectlyInsideTheDeployments) {
  for (const char* ok : {"r1", "deploy-1700000000", "n1/web", "n1/My_App.v2", "a.b_c"}) {
    EXPECT_EQ(liveReleaseName(ok), std::optional<std::string>(ok)) << ok;
  }
  for (const char* bad : {"", "x\nUser=root\nGroup=root", "r1/web\nUser=root", "../r1", "r1/..", "r1/.", ".",
                          "..", "/r1", "r1/", "a/b/c", "R1", ".hidden", "r 1", "r1/my app", "-r1", "r1\t"}) {
    EXPECT_EQ(liveReleaseName(bad), std::nullopt) << bad;
  }
}

TEST(LiveReleaseNameTest, RecordPathIsRootsOwnPerSite) {
  EXPECT_EQ(liveReleaseRecordPath("shop.example.com"), "/var/lib/quillmere/live-release/shop.example.com");
}

}  // namespace
}  // namespace qm
