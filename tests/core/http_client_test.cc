// The HTTP client against a local server that streams a body of any size
// without holding it.
#include "core/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "core/control_plane.h"
#include "support/sanitizers.h"
#include "support/test_http_server.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Answers every connection with 200 and `size` bytes of 'x' (stated in
// Content-Length when `stateLength`), until the client hangs up.
class StreamingServer {
 public:
  StreamingServer(std::uint64_t size, bool stateLength) : size_(size), stateLength_(stateLength) {
    fd_ = listenOnLoopback(4, &port_);
    if (fd_ < 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~StreamingServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/body"; }

 private:
  void serve() {
    while (!stopping_) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      char buf[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string out = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
      if (stateLength_) out += "Content-Length: " + std::to_string(size_) + "\r\n";
      out += "\r\n";
      bool open = ::send(conn, out.data(), out.size(), MSG_NOSIGNAL) > 0;
      std::string chunk(65536, 'x');
      for (std::uint64_t left = size_; open && left > 0 && !stopping_;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        ssize_t sent = ::send(conn, chunk.data(), n, MSG_NOSIGNAL);
        if (sent <= 0) break;
        left -= static_cast<std::uint64_t>(sent);
      }
      ::close(conn);
    }
  }

  std::uint64_t size_;
  bool stateLength_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(HttpClient, BodyLimitIsExactAndReportsACut) {
  struct Case {
    std::uint64_t size;
    bool stateLength;
    bool cut;
  } cases[] = {
      {1000, true, false}, {1000, false, false}, {1001, true, true}, {1001, false, true}, {5000000, false, true},
  };
  for (const Case& c : cases) {
    StreamingServer server(c.size, c.stateLength);
    HttpClient client(30s);
    HttpRequest request;
    request.url = server.url();
    request.bodyLimit = 1000;
    Result<HttpResponse> r = client.send(request);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, std::string(std::min<std::uint64_t>(c.size, 1000), 'x')) << c.size;
    EXPECT_EQ(r->cut, c.cut) << c.size;
    EXPECT_LE(r->body.capacity(), 1000u) << "the buffer grew past the limit";
  }
}

TEST(HttpClient, AllocationFailureEndsTheTransferWithAnError) {
#ifdef QM_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves the address space this test limits";
#else
  // With the address space limited, a body that does not fit must come back
  // as an error, not as an exception thrown through libcurl.
  struct Case {
    std::uint64_t size;
    bool stateLength;
  } cases[] = {{1ull << 40, true}, {1ull << 30, false}};
  for (const Case& c : cases) {
    StreamingServer server(c.size, c.stateLength);
    HttpClient client(60s);
    HttpRequest request;
    request.url = server.url();

    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    struct rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    struct rlimit limited = saved;
    limited.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (256u << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
    Result<HttpResponse> r = client.send(request);
    setrlimit(RLIMIT_AS, &saved);

    ASSERT_FALSE(r) << "a body of " << c.size << " bytes fitted";
    EXPECT_EQ(r.error().message(), "Get \"" + server.url() + "\": out of memory for the response body");
  }
#endif
}

TEST(HttpClient, PasswordsInUrlsAreHidden) {
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"https://plane.example/api", "https://plane.example/api"},
      {"https://user:secret@plane.example:8443/x?y#z", "https://user:xxxxx@plane.example:8443/x?y#z"},
      {"https://user@plane.example/", "https://user@plane.example/"},
      {"http://a:b:c@host", "http://a:xxxxx@host"},
      {"http://host/path@other:1", "http://host/path@other:1"},
      {"no scheme user:pw@host", "no scheme user:pw@host"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactUrl(c.url), c.shown) << c.url;
  HttpClient client(5s);
  HttpRequest request;
  request.url = "http://agent:hunter2@127.0.0.1:1/x";
  Result<HttpResponse> r = client.send(request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos) << r.error().message();
}

TEST(ControlPlane, ResultPathEncodesTheTaskIdAsOneSegment) {
  struct Case {
    std::string id, path;
  } cases[] = {
      {"task-1", "/api/agent/tasks/task-1/result"},
      {"Az09-._~", "/api/agent/tasks/Az09-._~/result"},
      {"a/b", "/api/agent/tasks/a%2Fb/result"},
      {"odd id?x#y", "/api/agent/tasks/odd%20id%3Fx%23y/result"},
      {"100%", "/api/agent/tasks/100%25/result"},
      {"line\nbreak", "/api/agent/tasks/line%0Abreak/result"},
      {"caf\xc3\xa9", "/api/agent/tasks/caf%C3%A9/result"},
      {"@host:1", "/api/agent/tasks/%40host%3A1/result"},
      {".", "/api/agent/tasks/%2E/result"},
      {"..", "/api/agent/tasks/%2E%2E/result"},
      {"a..b", "/api/agent/tasks/a..b/result"},
      {"", "/api/agent/tasks//result"},
  };
  for (const Case& c : cases) EXPECT_EQ(resultPath(c.id), c.path) << c.id;
}

}  // namespace
}  // namespace qm
