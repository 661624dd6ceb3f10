// The environment file and the unit of a deployed release.
#include "deploy/deploy_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/text.h"

namespace qm {
namespace {

// The result has one NAME='value' line per variable, in order of the names, so the pinned
// HOSTNAME, NODE_ENV and PORT sort in among the site's own.
TEST(DeploymentEnvTextTest, FiltersSortsQuotesAndPinsTheAgentVariables) {
  // api_key is dropped for its lower-case letters and 9LIVES for its leading digit, while API_URL
  // stays.
  EXPECT_EQ(deploymentEnvText({{"API_URL", "x"}, {"api_key", "y"}, {"9LIVES", "z"}}, 31234),
            "API_URL='x'\nHOSTNAME='127.0.0.1'\nNODE_ENV='production'\nPORT='31234'\n");
  // NODE_ENV and PORT given by the site lose to production and 30001. An empty value is kept as
  // E=''. In it's, the quote closes the single-quoted word, adds a double-quoted ' and opens the
  // word again.
  EXPECT_EQ(deploymentEnvText({{"NODE_ENV", "development"}, {"PORT", "1"}, {"Q", "it's"}, {"E", ""}}, 30001),
            "E=''\nHOSTNAME='127.0.0.1'\nNODE_ENV='production'\nPORT='30001'\nQ='it'\"'\"'s'\n");
  // Names must be whole: a line break or "=" in a name would forge another
  // variable.
  EXPECT_EQ(deploymentEnvText({{"A\nB", "1"}, {"C=D", "2"}, {"_OK_1", "3"}}, 30000),
            "HOSTNAME='127.0.0.1'\nNODE_ENV='production'\nPORT='30000'\n_OK_1='3'\n");
}

// The settings have no field for the release: r1 in the EnvironmentFile path comes out of the
// deployment paths. The "-" before that path makes systemd start the unit even when the file does
// not exist.
TEST(DeployServiceTextTest, UnitLineByLine) {
  DeployServiceSettings s{.domain = "example.com",
                          .appDir = "/var/www/quillmere/example.com/.quillmere/deployments/r1/app",
                          .publicRoot = "/var/www/quillmere/example.com/.quillmere/deployments/r1/app/public",
                          .port = 34567,
                          .startCommand = "npm run start",
                          .runUser = "qm_example_com"};
  EXPECT_EQ(deployServiceText(s),
            "[Unit]\n"
            "Description=quillMere deployed app for example.com\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=qm_example_com\n"
            "Group=qm_example_com\n"
            "WorkingDirectory=/var/www/quillmere/example.com/.quillmere/deployments/r1/app\n"
            "Environment=PORT=34567\n"
            "Environment=PUBLIC_ROOT=/var/www/quillmere/example.com/.quillmere/deployments/r1/app/public\n"
            "EnvironmentFile=-/var/lib/quillmere/deploy-env/example.com/r1.env\n"
            "ExecStart=/bin/bash -lc 'npm run start'\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "NoNewPrivileges=true\n"
            "PrivateTmp=true\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(DeploymentEnvStorePathTest, OneFilePerSiteAndRelease) {
  EXPECT_EQ(deploymentEnvStorePath("example.com", "/var/www/quillmere/example.com/.quillmere/deployments/r1"),
            "/var/lib/quillmere/deploy-env/example.com/r1.env");
  // The release is the directory right after deployments, so the deeper web does not change the
  // file name.
  EXPECT_EQ(deploymentEnvStorePath("example.com", "/var/www/quillmere/example.com/.quillmere/deployments/r2/web"),
            "/var/lib/quillmere/deploy-env/example.com/r2.env");
}

// systemd reads escapes, specifiers and variables inside the quoted word;
// doubled, they arrive as written.
TEST(DeployServiceTextTest, ExecStartKeepsQuotesPercentDollarAndBackslash) {
  DeployServiceSettings s{.domain = "example.com", .appDir = "/a", .publicRoot = "/a", .port = 1, .runUser = "u"};
  // With the C++ escapes resolved, the command is printf '%s\n' "$PORT" ${PORT:-3000}.
  s.startCommand = "printf '%s\\n' \"$PORT\" ${PORT:-3000}";
  std::string text = deployServiceText(s);
  std::string line;
  for (const std::string& l : splitOn(text, '\n')) {
    if (l.starts_with("ExecStart=")) line = l;
  }
  // %s becomes %%s, the single backslash becomes two, and $PORT and ${PORT:-3000} each get a
  // second dollar sign. Each single quote of the command turns into '"'"', and the double quotes
  // stay as they are.
  EXPECT_EQ(line, "ExecStart=/bin/bash -lc 'printf '\"'\"'%%s\\\\n'\"'\"' \"$$PORT\" $${PORT:-3000}'");
}

}  // namespace
}  // namespace qm
