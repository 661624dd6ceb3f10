/*
 * Checks the messages sent to a service manager over a Unix datagram socket: how settings are
 * taken from environment values, how a message is delivered, and how often the watchdog is pinged.
 * Receiver binds a real socket and plays the manager's side. The watchdog test passes its own
 * points in time to the notifier, so it needs no waiting between steps.
 */
#include "host/service_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "base/unique_fd.h"
#include "host/random.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using std::chrono::microseconds;
using namespace std::chrono_literals;

// A datagram receiver standing in for the service manager's socket.
class Receiver {
 public:
  // name: a path, or "@..." for an abstract name.
  explicit Receiver(std::string name) : name_(std::move(name)) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero is not copied; it comes from addr being zeroed. The name has to fit
    // into sun_path together with that zero.
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    socklen_t length = offsetof(sockaddr_un, sun_path) + name_.size() + 1;
    // An abstract name starts with a zero byte in place of the '@', and its length is exact: a
    // counted trailing zero would become part of the name, and senders would miss it.
    if (name_[0] == '@') {
      addr.sun_path[0] = '\0';
      length -= 1;
    }
    // A constructor has no result to return, so the outcome is kept for the tests to assert
    // through bound().
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), length) == 0;
  }
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }

  // The next datagram, or "" when none comes within the wait.
  std::string next(int waitMs = 2000) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return "";
    char buf[256];
    // One call takes exactly one datagram, so two messages sent in a row are never merged.
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string name_;
  UniqueFd fd_;
  bool bound_ = false;
};

TEST(ServiceNotify, SettingsFromTheEnvironment) {
  const pid_t self = 4242;
  struct Case {
    const char* title;
    const char* socket;
    const char* usec;
    const char* pid;
    std::string wantSocket;
    // The watchdog applies when its pid is absent or equals self; a pid of 17 or "42x" switches it
    // off but leaves the socket usable. A socket name must start with '/' or with '@' and
    // something after it, otherwise both settings are dropped.
    microseconds wantWatchdog;
  } cases[] = {
      {"not under a service manager", nullptr, "5000000", "4242", "", 0us},
      {"a path socket and a watchdog for this process", "/run/systemd/notify", "5000000", "4242",
       "/run/systemd/notify", 5000000us},
      {"an abstract socket, watchdog without a pid", "@/org/freedesktop/systemd1/notify", "120000000", nullptr,
       "@/org/freedesktop/systemd1/notify", 120000000us},
      {"the watchdog of another process", "/run/n", "5000000", "17", "/run/n", 0us},
      {"no watchdog", "/run/n", nullptr, nullptr, "/run/n", 0us},
      {"a zero watchdog", "/run/n", "0", "4242", "/run/n", 0us},
      {"a watchdog that is no number", "/run/n", "5s", "4242", "/run/n", 0us},
      {"a pid that is no number", "/run/n", "5000000", "42x", "/run/n", 0us},
      {"a relative socket name", "run/n", "5000000", "4242", "", 0us},
      {"an empty socket name", "", "5000000", "4242", "", 0us},
      {"a bare @", "@", "5000000", "4242", "", 0us},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    NotifySettings got = notifySettingsFrom(c.socket, c.usec, c.pid, self);
    EXPECT_EQ(got.socket, c.wantSocket);
    EXPECT_EQ(got.watchdog, c.wantWatchdog);
  }
}

TEST(ServiceNotify, MessagesReachPathAndAbstractSockets) {
  test::TempDir dir;
  Receiver path((dir.path() / "notify").string());
  // Abstract names are shared by the whole network namespace and not tied to a directory, so a
  // random part keeps parallel runs apart.
  Receiver abstract("@qm-notify-test-" + randomToken(8));
  for (Receiver* r : {&path, &abstract}) {
    SCOPED_TRACE(r->name());
    ASSERT_TRUE(r->bound());
    Status sent = sendNotify(r->name(), "READY=1");
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(r->next(), "READY=1");
  }
  Status missing = sendNotify((dir.path() / "nobody").string(), "READY=1");
  EXPECT_FALSE(missing);
}

TEST(ServiceNotify, WatchdogPingsAtMostOncePerQuarterLimit) {
  test::TempDir dir;
  Receiver manager((dir.path() / "notify").string());
  ASSERT_TRUE(manager.bound());
  ServiceNotifier notifier(NotifySettings{manager.name(), 8000000us});
  // A quarter of the 8 s limit is 2 s.
  EXPECT_EQ(notifier.period(), 2000ms);
  notifier.ready();
  EXPECT_EQ(manager.next(), "READY=1");

  const auto t0 = ServiceNotifier::Clock::now();
  struct Step {
    std::chrono::milliseconds at;
    bool pings;
  } steps[] = {{0ms, true}, {500ms, false}, {1999ms, false}, {2000ms, true}, {2100ms, false}, {9000ms, true}};
  // The gap is measured from the last ping sent: 1999 ms is too early, 2000 ms pings, 2100 ms is
  // only 100 ms later, and 9000 ms gives one ping although several periods have passed.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_EQ(notifier.progress(t0 + s.at), s.pings);
    // A sent datagram is already queued when the call returns, so no waiting is needed to see that
    // none came.
    EXPECT_EQ(manager.next(s.pings ? 2000 : 0), s.pings ? "WATCHDOG=1" : "");
  }
}

TEST(ServiceNotify, NothingWithoutAManagerOrAWatchdog) {
  ServiceNotifier outside(NotifySettings{});
  outside.ready();
  EXPECT_FALSE(outside.progress(ServiceNotifier::Clock::now()));
  EXPECT_EQ(outside.period(), 0ms);

  test::TempDir dir;
  Receiver manager((dir.path() / "notify").string());
  ServiceNotifier noWatchdog(NotifySettings{manager.name(), 0us});
  EXPECT_FALSE(noWatchdog.progress(ServiceNotifier::Clock::now()));
  EXPECT_EQ(noWatchdog.period(), 0ms);
  // ready() was not called on this notifier, so even one message would have to come from
  // progress().
  EXPECT_EQ(manager.next(0), "");
}

}  // namespace
}  // namespace qm
