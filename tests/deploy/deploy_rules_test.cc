// What a deployment payload must meet before anything on disk changes.
#include "deploy/deploy_rules.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(DeploymentArchivePathTest, AcceptsOnlyTheUploadDirectoriesAfterCleaning) {
  struct Case {
    std::string in;
    std::string cleaned;  // empty: refused
    std::string error;
  };
  const std::string outside = "deployment archive must live under an quillMere deployments directory";
  const Case cases[] = {
      {"/var/lib/quillmere/deployments/a.tar.gz", "/var/lib/quillmere/deployments/a.tar.gz", ""},
      {"  /tmp/quillmere-deployments//x/./b.tgz ", "/tmp/quillmere-deployments/x/b.tgz", ""},
      {"/opt/quillmere/app/data/deployments/c.tar", "/opt/quillmere/app/data/deployments/c.tar", ""},
      {"/tmp/quillmere-deployments/a/../../etc/x", "", outside},
      {"/tmp/quillmere-deployments-evil/a.tgz", "", outside},
      {"/tmp/quillmere-deployments/../quillmere-deployments/ok.tgz", "/tmp/quillmere-deployments/ok.tgz", ""},
      {"tmp/quillmere-deployments/a.tgz", "", outside},
      {"", "", "archivePath is required"},
      {" . ", "", "archivePath is required"},
  };
  for (const Case& c : cases) {
    auto got = validateDeploymentArchivePath(c.in);
    if (c.cleaned.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.error) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.cleaned);
    }
  }
}

TEST(DeployStartCommandTest, ForegroundOneLineCommandsOnly) {
  const std::string background =
      "deployment start command must run in the foreground under systemd; remove nohup/background '&' wrappers "
      "from: ";
  struct Case {
    std::string command;
    std::string errorStart;  // empty: accepted
  };
  const Case cases[] = {
      {"npm run build && npm start", ""},
      {"node server.js\t--port 3", ""},
      {"echo 'a&b'", ""},
      {"nohup node server.js", background},
      {"node server.js &", background},
      {"npm start & sleep 1", background},
      {"  node   a.js   nohup  x ", background},
      {"", "start command is required"},
      {" \t ", "start command is required"},
      {"node a.js\nrm -rf /", "deployment start command must be one line without control characters: "},
      {"node a.js\r", "deployment start command must be one line without control characters: "},
      {std::string("node\x1b[2Ja.js"), "deployment start command must be one line without control characters: "},
  };
  for (const Case& c : cases) {
    Status got = validateDeployStartCommand(c.command);
    if (c.errorStart.empty()) {
      EXPECT_TRUE(got) << c.command << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.command;
      EXPECT_TRUE(got.error().message().starts_with(c.errorStart)) << got.error().message();
    }
  }
  // The refusal names the command as given.
  EXPECT_EQ(validateDeployStartCommand("node  a.js &").error().message(), background + "node  a.js &");
}

TEST(DeployRulesTest, AppDirectoryNamesAndReleaseIds) {
  for (const char* ok : {"myapp", "my-app_1.2", "A"}) EXPECT_TRUE(isSafeAppDirName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "my app", "a'b", "a$b", "a\nb", "caf\xc3\xa9", "a/b"}) {
    EXPECT_FALSE(isSafeAppDirName(bad)) << bad;
  }
  EXPECT_EQ(deploymentReleaseId("Release 7", 0), "release-7");
  EXPECT_EQ(deploymentReleaseId("  ", 1700000000), "deploy-1700000000");
  EXPECT_EQ(deploymentReleaseId("../..", 0), "resource");
}

}  // namespace
}  // namespace qm
