// The health check against a small HTTP server in the test process, with
// the timing shortened.
#include "deploy/health_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "host/user_ids.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// A pause of 50 ms within a deadline of 300 ms leaves room for several attempts.
const HealthCheckTiming kQuick{.request = 2000ms, .deadline = 300ms, .pause = 50ms};

// The servers below listen as the test's own user.
const PortOwner kTester{.accepts = [](uid_t uid) { return uid == ::getuid(); }, .name = "the tester"};

TEST(HealthProbePathTest, LeadingSlashAndDefault) {
  // The path is trimmed first, so blanks count as empty and become "/"; a missing slash is put in
  // front, and a query string stays.
  EXPECT_EQ(healthProbePath(""), "/");
  EXPECT_EQ(healthProbePath("  "), "/");
  EXPECT_EQ(healthProbePath("health"), "/health");
  EXPECT_EQ(healthProbePath(" /ready?x=1 "), "/ready?x=1");
}

TEST(HealthCheckTest, AnyStatusBelow500PassesRedirectsIncluded) {
  TestHttpServer server;
  server.route("/health", {"404 Not Found", "nope"});
  server.route("/moved", {"302 Found", "", "Location: http://127.0.0.1:1/elsewhere\r\n"});
  server.route("/perm", {"301 Moved Permanently", "", "Location: /nowhere\r\n"});
  for (const char* path : {"health", "/moved", "/perm"}) {
    EXPECT_TRUE(healthCheckDeployedSite("nginx-nodejs", server.port(), "/nonexistent", path, kTester, kQuick)) << path;
  }
  // The redirects were taken by their own status, never followed.
  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/nowhere");
  // One request for each of the three checks: an answer below 500 ends the check at the first
  // attempt.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HealthCheckTest, ServerErrorsUntilTheDeadlineFail) {
  TestHttpServer server;
  server.route("/", {"502 Bad Gateway", "down"});
  // The runtime name is trimmed before it is looked up. Its public root "/" exists, so a check
  // that took this for a static site would pass instead of fail.
  Status got = healthCheckDeployedSite(" nginx-fastapi ", server.port(), "/", "", kTester, kQuick);
  ASSERT_FALSE(got);
  const std::string& message = got.error().message();
  const std::string prefix = "runtime did not become healthy at " + server.baseUrl() + "/ after ";
  EXPECT_TRUE(message.starts_with(prefix)) << message;
  // The number of attempts depends on timing, so the message is compared only before and after it.
  EXPECT_TRUE(message.ends_with(" attempts: runtime returned HTTP 502")) << message;
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->message(), "runtime returned HTTP 502");
  // More than one attempt before giving up.
  EXPECT_GE(server.requests().size(), 2u);
}

TEST(HealthCheckTest, RefusedConnectionFailsWithTheTransportError) {
  int port;
  {
    // The server takes a port and gives it back at the end of the scope, which leaves a port
    // number with nobody listening.
    TestHttpServer gone;
    port = gone.port();
  }
  Status got = healthCheckDeployedSite("nginx-nodejs", port, "/", "/", kTester, kQuick);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("runtime did not become healthy at http://127.0.0.1:" +
                                                std::to_string(port) + "/ after "))
      << got.error().message();
}

TEST(HealthCheckTest, AnAnswerFromAnotherUsersListenerFailsAtOnceNamingThePort) {
  TestHttpServer server;
  server.route("/", {"200 OK", "not the release"});
  // The rule of kTester turned round: any user but the test's own is accepted, so the running
  // server counts as foreign although it answers 200.
  const PortOwner someoneElse{.accepts = [](uid_t uid) { return uid != ::getuid(); }, .name = "qm_site_example"};
  // With a deadline of 30 s, finishing within 10 s shows that the check gave up without using up
  // its time.
  const HealthCheckTiming patient{.request = 2000ms, .deadline = 30000ms, .pause = 50ms};
  const auto start = std::chrono::steady_clock::now();
  Status got = healthCheckDeployedSite("nginx-nodejs", server.port(), "/", "/", someoneElse, patient);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "port " + std::to_string(server.port()) + " is held by a process of " +
                                       describeUid(::getuid()) + ", not of qm_site_example");
  // No waiting for the deadline: the owner cannot get the port back.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Nothing is expected to answer on port 1, so passing shows that no request is needed. A runtime
// name the check does not know is treated like a static site.
TEST(HealthCheckTest, StaticAndPhpSitesOnlyNeedTheirPublicRoot) {
  test::TempDir dir;
  for (const char* runtime : {"nginx-php-fpm", "static", "nginx-standalone", "anything"}) {
    EXPECT_TRUE(healthCheckDeployedSite(runtime, 1, dir.path().string(), "", kTester, kQuick)) << runtime;
    Status missing = healthCheckDeployedSite(runtime, 1, (dir.path() / "gone").string(), "", kTester, kQuick);
    ASSERT_FALSE(missing) << runtime;
    EXPECT_NE(missing.error().message().find((dir.path() / "gone").string()), std::string::npos);
  }
}

}  // namespace
}  // namespace qm
