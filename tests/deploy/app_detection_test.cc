#include "deploy/app_detection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A release tree from a list of entries: "dir/" a directory, "name -> target"
// a symbolic link, anything else a file.
void makeTree(const test::TempDir& tmp, const std::string& root, const std::vector<std::string>& entries) {
  fs::create_directories(tmp.path() / root);
  for (const std::string& e : entries) {
    std::size_t arrow = e.find(" -> ");
    if (arrow != std::string::npos) {
      fs::path at = tmp.path() / root / e.substr(0, arrow);
      fs::create_directories(at.parent_path());
      fs::create_symlink(e.substr(arrow + 4), at);
    } else if (e.ends_with('/')) {
      fs::create_directories(tmp.path() / root / e);
    } else {
      tmp.write(root + "/" + e, "{}");
    }
  }
}

TEST(AppDetection, AppDirectory) {
  struct Case {
    std::vector<std::string> entries;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{"myapp/package.json"}, "myapp"},
           {{"myapp/package.json", "README"}, "myapp"},
           {{"myapp/package.json", ".github/workflows/ci.yml"}, "myapp"},
           {{"myapp/", "other/"}, ""},
           {{"index.html", "myapp/"}, ""},
           {{"package.json", "myapp/"}, ""},
           {{"package.json -> /nowhere", "myapp/"}, ""},
           {{"dir-link -> /tmp"}, ""},
           {{"dir-link -> /tmp", "myapp/"}, "myapp"},
           {{".hidden/"}, ""},
           {{"README"}, ""},
           {{}, ""},
       }) {
    test::TempDir tmp;
    makeTree(tmp, "release", c.entries);
    ConfinedDir release = ConfinedDir::open((tmp.path() / "release").string()).value();
    EXPECT_EQ(detectDeployAppDir(release), c.want) << ::testing::PrintToString(c.entries);
  }
}

TEST(AppDetection, DefaultBuildCommand) {
  struct Case {
    std::vector<std::string> entries;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, ""},
           {{"package-lock.json"}, ""},
           {{"package.json"}, "npm install && npm run build --if-present"},
           {{"package.json", "yarn.lock"}, "npm install && npm run build --if-present"},
           {{"package.json", "package-lock.json"}, "npm ci && npm run build --if-present"},
       }) {
    test::TempDir tmp;
    makeTree(tmp, "app", c.entries);
    ConfinedDir app = ConfinedDir::open((tmp.path() / "app").string()).value();
    EXPECT_EQ(defaultDeployBuildCommand(app), c.want) << ::testing::PrintToString(c.entries);
  }
}

TEST(AppDetection, DefaultNodeStartCommand) {
  struct Case {
    std::string command;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"npm start", true},
           {"npm run start", true},
           {"  npm  run \t start \n", true},
           {"npm run start:prod", false},
           {"npm run build && npm start", false},
           {"node server.js", false},
           {"", false},
       }) {
    EXPECT_EQ(isDefaultNodeStartCommand(c.command), c.want) << c.command;
  }
}

TEST(AppDetection, StartCommandAndPublicRoot) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::string start;
    std::string wantRoot;  // relative to the app; "" the app itself
    std::string wantStart;
  };
  const std::string next = ".next/standalone/server.js";
  for (const Case& c : std::vector<Case>{
           {"next npm start", {"package.json", next, "public/logo.svg"}, "npm start", ".next/standalone/public",
            "node .next/standalone/server.js"},
           // An empty public folder leaves nothing to copy.
           {"next empty public", {"package.json", next, "public/"}, "npm start", "public",
            "node .next/standalone/server.js"},
           {"next run start with blanks", {"package.json", next}, "npm  run   start", "",
            "node .next/standalone/server.js"},
           {"next no command", {"package.json", next}, "", "", "node .next/standalone/server.js"},
           {"next own command", {"package.json", next, "public/"}, "node custom.js", "public", "node custom.js"},
           {"next server is a link", {"package.json", ".next/standalone/server.js -> /etc/passwd"}, "", "",
            "npm run start"},
           {"next behind a link", {"package.json", ".next/standalone -> /tmp"}, "", "", "npm run start"},
           {"explicit", {"out/", "public/"}, "  ./run.sh  ", "public", "./run.sh"},
           {"explicit out", {"out/"}, "./run.sh", "out", "./run.sh"},
           {"node no folders", {"package.json"}, "", "", "npm run start"},
           {"node out", {"package.json", "out/", "dist/"}, "", "out", "npm run start"},
           {"node public is a link", {"package.json", "public -> /tmp"}, "", "", "npm run start"},
       }) {
    test::TempDir tmp;
    makeTree(tmp, "app", c.entries);
    std::string appPath = (tmp.path() / "app").string();
    ConfinedDir app = ConfinedDir::open(appPath).value();
    DeployRuntime got = resolveDeployRuntime(appPath, app, c.start);
    EXPECT_EQ(got.publicRoot, c.wantRoot.empty() ? appPath : appPath + "/" + c.wantRoot) << c.name;
    EXPECT_EQ(got.startCommand, c.wantStart) << c.name;
  }
}

TEST(AppDetection, StaticFallbackServesTheFirstExportFolder) {
  struct Case {
    std::vector<std::string> entries;
    std::string served;  // relative to the app; "" the app itself
  };
  for (const Case& c : std::vector<Case>{
           {{"dist/index.html"}, "dist"},
           {{"public/", "out/", "build/", "dist/"}, "dist"},
           {{"public/", "out/", "build/"}, "build"},
           {{"public/", "out/"}, "out"},
           {{"public/"}, "public"},
           {{"dist -> /tmp", "index.html"}, ""},
           {{"index.html"}, ""},
       }) {
    test::TempDir tmp;
    // An apostrophe in the path shows the quoting holds.
    makeTree(tmp, "it's app", c.entries);
    std::string appPath = (tmp.path() / "it's app").string();
    ConfinedDir app = ConfinedDir::open(appPath).value();
    DeployRuntime got = resolveDeployRuntime(appPath, app, "");
    std::string served = c.served.empty() ? appPath : appPath + "/" + c.served;
    EXPECT_EQ(got.publicRoot, served);
    std::string quoted = "'" + tmp.path().string() + "/it'\"'\"'s app" + (c.served.empty() ? "" : "/" + c.served) + "'";
    EXPECT_EQ(got.startCommand, "python3 -m http.server ${PORT:-3000} --bind 127.0.0.1 --directory " + quoted);
  }
}

class StandaloneAssets : public ::testing::Test {
 protected:
  test::TempDir tmp;
  fs::path app = tmp.path() / "app";
  fs::path standalone = app / ".next/standalone";

  void SetUp() override {
    tmp.write("app/.next/static/chunks/main.js", "main", 0755);
    tmp.write("app/.next/static/css/site.css", "css");
    tmp.write("app/public/logo.svg", "logo");
    tmp.write("app/.next/standalone/server.js", "server");
    tmp.write("app/.next/standalone/.next/static/stale.js", "stale");
    tmp.write("app/.next/standalone/public/stale.txt", "stale");
    fs::create_directories(tmp.path() / "outside");
    tmp.write("outside/keep", "keep");
  }
};

TEST_F(StandaloneAssets, FreshCopiesReplaceWhatTheBuildLeft) {
  ConfinedDir dir = ConfinedDir::open(app.string()).value();
  ensureNextStandaloneAssets(dir);
  EXPECT_EQ(test::readFile(standalone / ".next/static/chunks/main.js"), "main");
  EXPECT_EQ(test::statOf(standalone / ".next/static/chunks/main.js").st_mode & 07777, 0644u);
  EXPECT_EQ(test::readFile(standalone / ".next/static/css/site.css"), "css");
  EXPECT_EQ(test::readFile(standalone / "public/logo.svg"), "logo");
  EXPECT_FALSE(fs::exists(standalone / ".next/static/stale.js"));
  EXPECT_FALSE(fs::exists(standalone / "public/stale.txt"));
  EXPECT_EQ(test::readFile(standalone / "server.js"), "server");
}

// A step that meets a link is skipped; the other still runs.
TEST_F(StandaloneAssets, ALinkSkipsItsStep) {
  fs::remove_all(standalone / ".next");
  fs::create_symlink(tmp.path() / "outside", standalone / ".next");
  ConfinedDir dir = ConfinedDir::open(app.string()).value();
  ensureNextStandaloneAssets(dir);
  EXPECT_EQ(test::entries(tmp.path() / "outside"), 1u);
  EXPECT_EQ(test::readFile(tmp.path() / "outside/keep"), "keep");
  EXPECT_EQ(test::readFile(standalone / "public/logo.svg"), "logo");

  // A source that is a link is no directory to copy from.
  fs::remove_all(app / "public");
  fs::create_symlink(tmp.path() / "outside", app / "public");
  ensureNextStandaloneAssets(dir);
  EXPECT_FALSE(fs::exists(standalone / "public/keep"));

  // A link planted inside the copy target goes with the rest of it.
  fs::create_symlink(tmp.path() / "outside", standalone / "public/planted");
  fs::remove(app / "public");
  tmp.write("app/public/new.txt", "new");
  ensureNextStandaloneAssets(dir);
  EXPECT_FALSE(fs::exists(fs::symlink_status(standalone / "public/planted")));
  EXPECT_EQ(test::readFile(standalone / "public/new.txt"), "new");
  EXPECT_EQ(test::readFile(tmp.path() / "outside/keep"), "keep");
}

}  // namespace
}  // namespace qm
