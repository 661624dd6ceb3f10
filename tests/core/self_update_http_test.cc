// Downloads and the whole update against a small HTTP server in the test
// process, installing into a temporary directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "core/release_signature.h"
#include "core/self_update.h"
#include "support/release_keys.h"
#include "support/test_http_server.h"

namespace qm {
namespace {

namespace fs = std::filesystem;


TEST(FetchBytesTest, ReturnsBodyOfSuccessfulAnswer) {
  TestHttpServer server;
  // The length 14 covers 7 letters, the zero byte, 5 letters and the newline. Without it the
  // string would end at "release", and the test could not show that a body passes through as
  // binary data.
  const std::string body("release\0bytes\n", 14);
  server.route("/file", {"200 OK", body});
  server.route("/created", {"201 Created", "made"});

  Result<std::string> got = fetchBytes(server.baseUrl() + "/file");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, body);
  Result<std::string> created = fetchBytes(server.baseUrl() + "/created");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(*created, "made");

  // Release files are public; the agent token is never sent along.
  for (const TestHttpServer::Request& r : server.requests()) {
    EXPECT_FALSE(contains(toLower(r.head), "authorization:")) << r.head;
  }
}

TEST(FetchBytesTest, OtherStatusGivesStatusTextAndTrimmedBodyStart) {
  TestHttpServer server;
  server.route("/gone", {"404 Not Found", "  \n no such release \n"});
  server.route("/empty", {"503 Service Unavailable", ""});
  // The body is 1 + 4094 + 5 = 4100 bytes. Cut at 4096 it is a space, 4094 letters and a space,
  // which trims to the 4094 letters expected below. Trimming before the cut would let a "b"
  // through, so the order of the two steps shows in the result.
  std::string longBody = " " + std::string(4094, 'a') + " bbbb";
  server.route("/long", {"500 Internal Server Error", longBody});
  server.route("/moved", {"304 Not Modified", ""});

  struct Case {
    const char* path;
    std::string error;
  };
  const Case cases[] = {
      {"/gone", "404 Not Found: no such release"},
      {"/empty", "503 Service Unavailable: "},
      {"/long", "500 Internal Server Error: " + std::string(4094, 'a')},
      {"/moved", "304 Not Modified: "},
  };
  for (const Case& c : cases) {
    Result<std::string> got = fetchBytes(server.baseUrl() + c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.error) << c.path;
  }
}

// A body over the limit is no error at this level: it comes back as a success, cut to
// kReleaseDownloadLimit bytes. A caller has to notice the loss itself, as the update can by
// comparing the artifact's checksum.
TEST(FetchBytesTest, LongBodyArrivesCutAtDownloadLimit) {
  TestHttpServer server;
  server.route("/big", {"200 OK", std::string(kReleaseDownloadLimit + 1000, 'x')});

  Result<std::string> got = fetchBytes(server.baseUrl() + "/big");

  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), kReleaseDownloadLimit);
}

TEST(FetchBytesTest, TransferErrorIsReturned) {
  std::string url;
  {
    // The server lives just for this block. Its address is taken while it runs and used after its
    // destructor, so the request finds no listener.
    TestHttpServer closed;
    url = closed.baseUrl() + "/file";
  }
  EXPECT_FALSE(fetchBytes(url));
  EXPECT_FALSE(fetchBytes("not a url"));
}

TEST(FetchManifestTest, NamesTheFailingStep) {
  TestHttpServer server;
  const std::string path(kReleaseManifestPath);

  Result<ReleaseManifest> missing = fetchManifest(server.baseUrl());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "download release manifest: 404 Not Found: no route");

  server.route(path, {"200 OK", "<html>maintenance</html>"});
  Result<ReleaseManifest> broken = fetchManifest(server.baseUrl());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("parse release manifest: ")) << broken.error().message();

  server.route(path, {"200 OK", R"({"version": "1.0.0", "artifacts": []})"});
  Result<ReleaseManifest> ok = fetchManifest(server.baseUrl());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->version, "1.0.0");
  // One request for each of the three calls: neither the 404 nor the unparsable body led to
  // another attempt.
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[2].path, path);
}

// --- the whole update ---

using test::KeyPtr;
using test::publicPem;
using test::sign;

// A file that cannot be opened reads as an empty string, the same as an empty file, so tests that
// mean "absent" ask fs::exists instead.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What the control plane publishes; each case of a test changes a part.
struct Release {
  std::string version = "0.4.0";
  std::vector<ReleaseArtifact> artifacts;
  std::string binary;
  std::string signature;
  // Clearing one of these flags makes publish() skip that route, and the server then answers the
  // download with 404 "no route".
  bool serveManifest = true;
  bool serveBinary = true;
  bool serveSignature = true;
};

// A test has its own server and temporary directory, while the two RSA keys are generated once for
// the suite because that is slow. The usual order is goodRelease(), a change to it, publish(),
// then selfUpdateExecutable() with config_ and target(). Tests that loop over failing cases call
// prepare() again in each round to get back to the starting state.
class SelfUpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite owns these raw pointers until TearDownTestSuite frees them. The host is given the
    // public half of releaseKey_, so a signature by otherKey_ is well formed yet must be refused.
    releaseKey_ = EVP_RSA_gen(2048);
    otherKey_ = EVP_RSA_gen(2048);
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(releaseKey_);
    EVP_PKEY_free(otherKey_);
  }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-selfupdate-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    executable_ = (dir_ / "quillmere-agent").string();
    prepare();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An installed old build, the host's release key, and nothing published.
  void prepare() {
    // Needed between the cases of one test: routes left from the case before would answer for a
    // file that the next case withholds.
    server_.reset();
    std::ofstream(executable_, std::ios::binary | std::ios::trunc) << "old build";
    config_.baseUrl = server_.baseUrl();
    // Set anew because one failing case points it at an absent file. The key is rewritten for a
    // like reason, and the chmod below is needed since truncating an existing file keeps its old
    // permissions, such as the 0646 of another case.
    config_.releasePublicKeyFile = (dir_ / "release-public.pem").string();
    std::ofstream(config_.releasePublicKeyFile, std::ios::binary | std::ios::trunc) << publicPem(releaseKey_);
    ::chmod(config_.releasePublicKeyFile.c_str(), 0644);
  }

  Release goodRelease() const {
    Release r;
    // The 9 characters of "new build", the zero byte, 0x7f and "ELF" make 14. The literal is split
    // because E is a hex digit and would otherwise be read as part of the \x7f escape.
    r.binary = std::string("new build\0\x7f" "ELF", 14);
    r.signature = sign(releaseKey_, r.binary);
    // The matching entry comes second, so the selection has to pass over arm64. The failing cases
    // rely on this order: they edit artifacts[1], and pop_back() removes the amd64 entry.
    r.artifacts = {
        {"linux", "arm64", "/dl/arm64", "/dl/arm64.sig", std::string(64, '0')},
        {"linux", "amd64", "/dl/amd64", "/dl/amd64.sig", hexLower(sha256Digest(r.binary))},
    };
    return r;
  }

  // Values go into the JSON without escaping, so a quote or backslash in a field would break the
  // manifest. The program and signature are served under fixed paths whatever the artifact's URLs
  // say; when a case names another host, the files are still here.
  void publish(const Release& r) {
    std::string artifacts;
    for (const ReleaseArtifact& a : r.artifacts) {
      if (!artifacts.empty()) artifacts += ",";
      artifacts += R"({"os":")" + a.os + R"(","arch":")" + a.arch + R"(","url":")" + a.url +
                   R"(","signatureUrl":")" + a.signatureUrl + R"(","sha256":")" + a.sha256 + R"("})";
    }
    if (r.serveManifest) {
      server_.route(std::string(kReleaseManifestPath),
                    {"200 OK", R"({"version":")" + r.version +
                                   R"(","publicKeyUrl":"/releases/quillmere-agent/release-public.pem","artifacts":[)" +
                                   artifacts + "]}"});
    }
    if (r.serveBinary) server_.route("/dl/amd64", {"200 OK", r.binary});
    if (r.serveSignature) server_.route("/dl/amd64.sig", {"200 OK", r.signature});
  }

  UpdateTarget target() const { return {executable_, (dir_ / "state").string()}; }
  std::string marker() const { return (dir_ / "state" / std::string(kUpdatePendingName)).string(); }

  std::vector<std::string> requestedPaths() {
    std::vector<std::string> paths;
    for (const TestHttpServer::Request& r : server_.requests()) paths.push_back(r.path);
    return paths;
  }

  static inline EVP_PKEY* releaseKey_ = nullptr;
  static inline EVP_PKEY* otherKey_ = nullptr;
  TestHttpServer server_;
  fs::path dir_;
  std::string executable_;
  AgentConfig config_;
};

TEST_F(SelfUpdateTest, InstallsAnyOtherVersionAfterAllChecks) {
  // None of these may equal kAgentVersion, or the round would end with the "already at latest
  // version" answer. The running version stays kAgentVersion in each round, whatever the round
  // before installed, hence the same "from" in the messages.
  for (const std::string version : {"0.4.0", "0.3.9", "0.3.36-rc1"}) {
    Release r = goodRelease();
    r.version = version;
    // Appending the version gives each round its own bytes, so .previous can be told from the new
    // program. Digest and signature both cover the binary and must be made again after this
    // change, or the round would fail its checks.
    r.binary += version;
    r.signature = sign(releaseKey_, r.binary);
    r.artifacts[1].sha256 = hexLower(sha256Digest(r.binary));
    publish(r);
    const std::string before = readFile(executable_);

    Result<std::string> out = selfUpdateExecutable(config_, target());

    ASSERT_TRUE(out) << version << ": " << out.error().message();
    // The way back: the program that ran before, and the marker for the start check.
    EXPECT_EQ(readFile(executable_ + ".previous"), before);
    EXPECT_EQ(fs::status(executable_ + ".previous").permissions(), fs::perms(0755));
    EXPECT_EQ(readFile(marker()), updateMarkerText(version, kAgentVersion));
    EXPECT_EQ(fs::status(marker()).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(dir_ / "state").permissions(), fs::perms(0700));
    EXPECT_EQ(*out, "quillmere-agent updated from " + std::string(kAgentVersion) + " to " + version +
                        "; systemd restart will pick up the new binary");
    EXPECT_EQ(readFile(executable_), r.binary);
    EXPECT_EQ(fs::status(executable_).permissions(), fs::perms(0755));
    EXPECT_FALSE(fs::exists(executable_ + ".new"));
  }
  // Three rounds of manifest, program and signature make nine requests; the server is not reset
  // between rounds, so they add up.
  EXPECT_EQ(requestedPaths().size(), 9u);
  EXPECT_EQ(requestedPaths()[0], kReleaseManifestPath);
  EXPECT_EQ(requestedPaths()[1], "/dl/amd64");
  EXPECT_EQ(requestedPaths()[2], "/dl/amd64.sig");
  for (const TestHttpServer::Request& req : server_.requests()) {
    EXPECT_FALSE(contains(toLower(req.head), "authorization:")) << req.head;
  }
}

TEST_F(SelfUpdateTest, CurrentVersionDownloadsNothingMore) {
  Release r = goodRelease();
  r.version = std::string(kAgentVersion);
  publish(r);

  Result<std::string> out = selfUpdateExecutable(config_, target());

  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "quillmere-agent already at latest version " + std::string(kAgentVersion));
  // The version is compared before anything else is fetched, which leaves the manifest as the
  // single request.
  EXPECT_EQ(requestedPaths(), std::vector<std::string>{std::string(kReleaseManifestPath)});
  EXPECT_EQ(readFile(executable_), "old build");
  EXPECT_FALSE(fs::exists(executable_ + ".previous"));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(SelfUpdateTest, FailedStepLeavesExecutableUntouched) {
  struct Case {
    const char* name;
    std::function<void(Release&)> change;
    std::string error;  // a text ending in a space is a prefix
  };
  const std::string digestOfOther = hexLower(sha256Digest("something else"));
  const Case cases[] = {
      {"manifest missing", [](Release& r) { r.serveManifest = false; },
       "download release manifest: 404 Not Found: no route"},
      {"empty version", [](Release& r) { r.version = ""; }, "release manifest is missing version"},
      {"no artifact for this platform", [](Release& r) { r.artifacts.pop_back(); },
       "no release artifact for linux/amd64"},
      {"artifact missing", [](Release& r) { r.serveBinary = false; },
       "download artifact: 404 Not Found: no route"},
      {"upper-case checksum",
       [](Release& r) {
         // The comparison is exact text against lower-case hex, so the right digest in capitals is
         // refused. The cast matters because toupper is undefined for negative char values.
         for (char& c : r.artifacts[1].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "downloaded artifact checksum mismatch"},
      {"checksum of other file", [&](Release& r) { r.artifacts[1].sha256 = digestOfOther; },
       "downloaded artifact checksum mismatch"},
      {"signature missing", [](Release& r) { r.serveSignature = false; },
       "download signature: 404 Not Found: no route"},
      {"signed by another key", [](Release& r) { r.signature = sign(otherKey_, r.binary); },
       "release signature verification failed: "},
      {"key file missing",
       [this](Release&) { config_.releasePublicKeyFile = (dir_ / "absent.pem").string(); },
       "read release public key " + (dir_ / "absent.pem").string() + ": no such file or directory"},
      {"artifact on another host", [](Release& r) { r.artifacts[1].url = "@other.host/dl/amd64"; },
       "download artifact: release path \"@other.host/dl/amd64\" leaves the control plane's host"},
      {"signature on another host", [](Release& r) { r.artifacts[1].signatureUrl = "@other.host/dl/amd64.sig"; },
       "download signature: release path \"@other.host/dl/amd64.sig\" leaves the control plane's host"},
      {"key file not PEM",
       [this](Release&) { std::ofstream(config_.releasePublicKeyFile) << "not a key"; },
       "release public key is not PEM encoded"},
      // Whoever may write the key may sign the next agent.
      {"key file writable by others",
       [this](Release&) { ::chmod(config_.releasePublicKeyFile.c_str(), 0646); },
       "read release public key: " + (dir_ / "release-public.pem").string() + " is writable by group or others"},
  };
  for (const Case& c : cases) {
    // Must come before change(), because some changes touch the key file or config_, which
    // prepare() would put back. publish() follows change() because it copies the release into the
    // routes.
    prepare();
    Release r = goodRelease();
    c.change(r);
    publish(r);

    Result<std::string> out = selfUpdateExecutable(config_, target());

    ASSERT_FALSE(out) << c.name;
    if (c.error.ends_with(" ")) {
      EXPECT_TRUE(out.error().message().starts_with(c.error)) << c.name << ": " << out.error().message();
    } else {
      EXPECT_EQ(out.error().message(), c.error) << c.name;
    }
    EXPECT_EQ(readFile(executable_), "old build") << c.name;
    EXPECT_FALSE(fs::exists(executable_ + ".new")) << c.name;
    EXPECT_FALSE(fs::exists(executable_ + ".previous")) << c.name;
    EXPECT_FALSE(fs::exists(marker())) << c.name;
  }
}

// A package upgrade's postinst holds the same lock while it replaces the
// agent and drops the marker: the update waits for it, and gives up without
// writing anything when it does not come free.
TEST_F(SelfUpdateTest, WaitsForTheUpdateLock) {
  UpdateTarget locked = target();
  locked.lockFile = (dir_ / "update.lock").string();
  locked.lockWait = std::chrono::milliseconds(300);
  // A flock lock belongs to the open file description, not to the process, so holding it through
  // this descriptor keeps the update out even though both run in one process.
  int holder = ::open(locked.lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  publish(goodRelease());

  Result<std::string> held = selfUpdateExecutable(config_, locked);

  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "another update of the agent holds " + locked.lockFile);
  EXPECT_EQ(readFile(executable_), "old build");
  EXPECT_FALSE(fs::exists(executable_ + ".previous"));
  EXPECT_FALSE(fs::exists(marker()));

  ::close(holder);
  // Closing the holder's descriptor released the lock, but the file itself is still there: the
  // lock, not the file's presence, is what stops an update.
  Result<std::string> freed = selfUpdateExecutable(config_, locked);
  ASSERT_TRUE(freed) << freed.error().message();
  EXPECT_EQ(readFile(executable_), goodRelease().binary);
  EXPECT_TRUE(fs::exists(marker()));
}

// Going back to the old build takes both the copy of the program and the marker, so a failure to
// write either one has to stop the update before the program is replaced.
TEST_F(SelfUpdateTest, NoUpdateWithoutAWayBack) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string error;
  };
  const std::string stateDir = (dir_ / "state").string();
  const Case cases[] = {
      {"no installed program", [this] { fs::remove(executable_); },
       "keep previous binary: open " + executable_ + ": no such file or directory"},
      {"state directory is a file", [&] { std::ofstream(stateDir) << "x"; },
       "write update marker: "},
  };
  for (const Case& c : cases) {
    // prepare() does not touch the state directory. If one were left over, the second case could
    // not create its plain file there and would no longer provoke the failure.
    fs::remove_all(dir_ / "state");
    prepare();
    publish(goodRelease());
    c.change();
    // Taken after change(), since the first case deletes the program and leaves no content to
    // compare.
    const bool hadProgram = fs::exists(executable_);

    Result<std::string> out = selfUpdateExecutable(config_, target());

    ASSERT_FALSE(out) << c.name;
    EXPECT_TRUE(out.error().message().starts_with(c.error)) << c.name << ": " << out.error().message();
    if (hadProgram) {
      EXPECT_EQ(readFile(executable_), "old build") << c.name;
    }
    EXPECT_FALSE(fs::exists(executable_ + ".new")) << c.name;
    EXPECT_FALSE(fs::exists(marker())) << c.name;
  }
}

}  // namespace
}  // namespace qm
