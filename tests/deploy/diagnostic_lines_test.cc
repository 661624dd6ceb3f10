/*
 * Checks the wording of the lines that make up a diagnostic report, each a label followed by what
 * was found. Most kinds of line are tested twice: a text function gets made-up input, so odd cases
 * need no real host, and then the function that gathers the input runs against temporary files,
 * real programs or a loopback server. A failure to gather is not returned as an error but written
 * into the line itself, after words such as "unavailable" or "failed". The last tests cover the
 * nginx search script, the findings drawn from a probe's body and the check of a probe's host
 * name.
 */
#include "deploy/diagnostic_lines.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "sites/starter_pages.h"
#include "support/temp_dir.h"
#include "support/test_http_server.h"

namespace qm {
namespace {

using test::TempDir;

// Unlike in ls, the special bits do not replace an x: they stand as u, g and t between the type
// and the nine permission letters. A directory with 07755 is therefore d, ugt, rwxr-xr-x. A
// character device is Dc, a block device D alone, and a mode without type bits starts with a
// question mark.
TEST(FileModeLetters, TypeLettersThenPermissions) {
  struct Case {
    mode_t mode;
    const char* want;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFREG | 0000, "----------"},
      {S_IFDIR | 0750, "drwxr-x---"},
      {S_IFDIR | 02755, "dgrwxr-xr-x"},
      {S_IFDIR | 01777, "dtrwxrwxrwx"},
      {S_IFDIR | 07755, "dugtrwxr-xr-x"},
      {S_IFREG | 04755, "urwxr-xr-x"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFCHR | 04620, "Ducrw--w----"},
      {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFIFO | 0600, "prw-------"},
      {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {0644, "?rw-r--r--"},
  };
  for (const Case& c : cases) EXPECT_EQ(fileModeLetters(c.mode), c.want) << std::oct << c.mode;
}

// Sets TZ for the scope and restores it afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // tzset has to follow the change here as well, or the C library could go on using the zone of
  // the scope that just ended.
  ~ScopedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which is not the same as set to an empty string: the first
  // is undone with unsetenv, the second with setenv.
  std::optional<std::string> old_;
};

TEST(StatLine, ModeSizeTimeInTheHostZoneAndPath) {
  struct stat st{};
  st.st_mode = S_IFDIR | 0750;
  st.st_size = 512;
  // The nanoseconds are one short of a full second, so a time that was rounded instead of cut
  // would show 22:13:21.
  st.st_mtim = {1700000000, 999999999};
  // POSIX zone strings count westwards: IST-5:30 lies east of UTC, so 22:13:20 becomes 03:43:20 on
  // the next day with +05:30, and EST5 gives 17:13:20 with -05:00.
  struct Case {
    const char* zone;
    const char* time;
  } cases[] = {{"UTC0", "2023-11-14T22:13:20Z"}, {"IST-5:30", "2023-11-15T03:43:20+05:30"},
               {"EST5", "2023-11-14T17:13:20-05:00"}};
  for (const Case& c : cases) {
    // Destroyed at the end of each round, so the next zone starts from the environment's own TZ.
    ScopedZone zone(c.zone);
    EXPECT_EQ(statLineText("site root", "/var/www/quillmere/a.example.com", st),
              std::string("site root: exists mode=drwxr-x--- size=512 B modified=") + c.time +
                  " path=/var/www/quillmere/a.example.com");
  }
}

TEST(StatLine, FollowsLinksAndReportsWhatIsMissing) {
  TempDir tmp;
  std::filesystem::path dir = tmp.path() / "dir";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 02750);
  std::filesystem::create_directory_symlink(dir, tmp.path() / "link");

  // The mode is that of the directory behind the link, d with the set-group-ID g, but the path
  // printed is the link's own, as it was asked for.
  std::string line = diagnosticStatLine("metadata root", (tmp.path() / "link").string());
  // The size of a directory depends on the file system, so the line is compared only before and
  // after it.
  EXPECT_TRUE(line.starts_with("metadata root: exists mode=dgrwxr-x--- size=")) << line;
  EXPECT_TRUE(line.ends_with(" path=" + (tmp.path() / "link").string())) << line;

  std::string missing = (tmp.path() / "npm").string();
  EXPECT_EQ(diagnosticStatLine("npm cache", missing),
            "npm cache: missing or inaccessible: stat " + missing + ": no such file or directory");
}

// White space is trimmed at both ends before the test for emptiness, so a log of blanks reads
// (empty) like one of no bytes. A failed read keeps to one line, with the error in place of the
// text.
TEST(TailLine, TrimmedTailEmptyOrUnavailable) {
  struct Case {
    Result<std::string> tail;
    const char* want;
  } cases[] = {
      {std::string("\n[2026-01-02T03:04:05Z] build\nok\n\n"), "deploy log tail:\n[2026-01-02T03:04:05Z] build\nok"},
      {std::string(" \n\t\n "), "deploy log tail:\n(empty)"},
      {std::string(), "deploy log tail:\n(empty)"},
      {fail("open deploy.log: permission denied"), "deploy log tail: unavailable: open deploy.log: permission denied"},
  };
  for (const Case& c : cases) EXPECT_EQ(tailLineText("deploy log tail", c.tail), c.want);
}

TEST(TailLine, ReadsTheLastBytesAndNeverThroughALink) {
  TempDir tmp;
  tmp.write("secret", "top secret\n", 0600);
  tmp.write("outside/deploy.log", "top secret log\n");
  tmp.write("site/rel/deploy.log", "first line\nsecond line\n");
  tmp.write("site/blank/deploy.log", "\n  \n\t\n");
  // Three places for a link: planted has it as the log file itself, swapped as the directory
  // holding the log, and inner/app as a directory one level further down. Checking the last name
  // alone would miss the latter two.
  std::filesystem::create_directories(tmp.path() / "site/planted");
  std::filesystem::create_symlink(tmp.path() / "secret", tmp.path() / "site/planted/deploy.log");
  std::filesystem::create_directory_symlink(tmp.path() / "outside", tmp.path() / "site/swapped");
  std::filesystem::create_directories(tmp.path() / "site/inner");
  std::filesystem::create_directory_symlink(tmp.path() / "outside", tmp.path() / "site/inner/app");
  auto tail = [&](const std::string& rel, std::int64_t bytes = 24576) {
    return diagnosticTailLine("deploy log tail", (tmp.path() / rel).string(), bytes);
  };

  EXPECT_EQ(tail("site/rel/deploy.log"), "deploy log tail:\nfirst line\nsecond line");
  // "second line" and its line break are exactly 12 bytes, so the tail starts at the beginning of
  // that line.
  EXPECT_EQ(tail("site/rel/deploy.log", 12), "deploy log tail:\nsecond line");
  EXPECT_EQ(tail("site/blank/deploy.log"), "deploy log tail:\n(empty)");
  for (const char* rel : {"site/planted/deploy.log", "site/swapped/deploy.log", "site/inner/app/deploy.log",
                          "site/missing/deploy.log"}) {
    std::string line = tail(rel);
    EXPECT_TRUE(line.starts_with("deploy log tail: unavailable: ")) << line;
    // The word stands in both files outside and in the name of one link's target, so neither
    // content nor target may show up in the line.
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    // Text that was read would follow a line break after the label; an unavailable log has none.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

// The outcome and the output are independent: a failed run still shows what the program printed,
// and output of nothing but white space counts as none.
TEST(CommandLine, OkOrFailedWithTheOutput) {
  struct Case {
    RunOutput run;
    const char* want;
  } cases[] = {
      {RunOutput{"", std::nullopt}, "nginx config test: ok\n(no output)"},
      {RunOutput{"  \n", std::nullopt}, "nginx config test: ok\n(no output)"},
      {RunOutput{"syntax is ok\ntest is successful\n", std::nullopt},
       "nginx config test: ok\nsyntax is ok\ntest is successful"},
      {RunOutput{"emerg\n", Error("nginx -t failed: exit status 1")},
       "nginx config test: failed: nginx -t failed: exit status 1\nemerg"},
      {RunOutput{"", Error("nginx timed out")}, "nginx config test: failed: nginx timed out\n(no output)"},
  };
  for (const Case& c : cases) EXPECT_EQ(commandLineText("nginx config test", c.run), c.want);
}

TEST(CommandLine, RunsTheProgram) {
  using std::chrono::seconds;
  EXPECT_EQ(diagnosticCommandLine("quiet", seconds(10), "true", {}), "quiet: ok\n(no output)");
  // The program and its arguments are joined with plain spaces, without quotes, so the command in
  // the message is for reading and not for pasting into a shell.
  EXPECT_EQ(diagnosticCommandLine("loud", seconds(10), "sh", {"-c", "echo out; exit 3"}),
            "loud: failed: sh -c echo out; exit 3 failed: exit status 3\nout");
}

// Answers one connection with a fixed response.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string response) : response_(std::move(response)) {
    fd_ = listenOnLoopback(4, &port_);
    if (fd_ < 0) return;
    // Started last, because serve() reads fd_ from the new thread.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutdown wakes a thread still waiting in accept4, join waits for it to
  // finish, and only then is the descriptor closed, so its number cannot be reused while the
  // thread still holds it.
  ~OneAnswerServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // Without a listening socket no thread was started, and joining one that is not joinable would
    // throw.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& request() const { return request_; }

 private:
  void serve() {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    char buf[4096];
    // The request is read up to the blank line that ends its headers. Closing a connection with
    // unread input can reset it and cost the client the answer.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    // A client that stops at its body limit may hang up during the send. MSG_NOSIGNAL turns that
    // into an error return instead of a SIGPIPE that would end the test process.
    [[maybe_unused]] ssize_t sent = ::send(conn, response_.data(), response_.size(), MSG_NOSIGNAL);
    ::close(conn);
  }

  std::string response_;
  std::string request_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Each header in extraHeaders must bring its own line break, since the blank line before the body
// follows directly.
std::string answer(std::string_view status, std::string_view extraHeaders, const std::string& body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extraHeaders) + "\r\n" + body;
}

TEST(ListenerLine, TheOwnersProcessesAnotherAccountOrNobody) {
  // Root stands for the site's account here; 4242 has no account.
  const PortOwner site{.accepts = [](uid_t uid) { return uid == 0; }, .name = "an account of site example.com"};
  // Listeners on other ports are ignored, here those on 22. On port 47465 one holder outside the
  // site's account is enough to fail, even beside an accepted one. A uid without an account is
  // shown by its number alone.
  struct Case {
    const char* title;
    Result<std::vector<PortListener>> listening;
    std::string want;
  } cases[] = {
      {"the site's own", std::vector<PortListener>{{47465, 0}, {22, 4242}},
       "backend listener: port 47465 held by uid 0 (root)"},
      {"another account, even next to the site's own", std::vector<PortListener>{{47465, 0}, {47465, 4242}},
       "backend listener: failed: port 47465 is held by a process of uid 4242, not of an account of site "
       "example.com"},
      {"nobody", std::vector<PortListener>{{22, 0}}, "backend listener: failed: nothing listens on port 47465"},
      {"the kernel's tables unreadable", fail("list listening sockets: gone"),
       "backend listener: failed: list listening sockets: gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(listenerLineText("backend listener", 47465, c.listening, site), c.want);
  }
}

TEST(HTTPLine, StatusAndQuotedBody) {
  struct Case {
    long code;
    std::string body;
    std::string want;
  } cases[] = {
      {200, "ok", "managed runtime probe: HTTP 200 body=\"ok\""},
      {200, "\nline one\nline two\n", R"(managed runtime probe: HTTP 200 body="line one\nline two")"},
      {502, "", R"(managed runtime probe: HTTP 502 body="")"},
      {200, std::string(3000, 'x'), "managed runtime probe: HTTP 200 body=\"" + std::string(2048, 'x') + "\""},
  };
  for (const Case& c : cases) {
    HttpResponse response;
    response.code = c.code;
    response.body = c.body;
    EXPECT_EQ(httpLineText("managed runtime probe", response), c.want);
  }
  EXPECT_EQ(httpLineText("managed runtime probe", fail("Get \"http://127.0.0.1:1/\": connection refused")),
            "managed runtime probe: failed: Get \"http://127.0.0.1:1/\": connection refused");
}

TEST(HTTPLine, KeepsARedirectAndAtMostTheLimitOfTheBody) {
  // Following the redirect would lead to port 1 and end in a failed line; the 302 and its own body
  // show that it was not followed.
  OneAnswerServer moved(answer("302 Found", "Location: http://127.0.0.1:1/elsewhere\r\n", "moved\n"));
  EXPECT_EQ(diagnosticHTTPLine("probe", moved.url()), R"(probe: HTTP 302 body="moved")");

  // A body over the limit is not an error: the first 2048 of 100000 bytes are reported with the
  // status.
  OneAnswerServer big(answer("200 OK", "", std::string(100000, 'y')));
  EXPECT_EQ(diagnosticHTTPLine("probe", big.url()), "probe: HTTP 200 body=\"" + std::string(2048, 'y') + "\"");

  std::string line = diagnosticHTTPLine("probe", "http://127.0.0.1:1/");
  EXPECT_TRUE(line.starts_with("probe: failed: ")) << line;
}

TEST(VhostMatchScript, DomainInsideSingleQuotes) {
  // With -F grep takes the name as plain text, so the dots of a domain match dots only.
  EXPECT_EQ(nginxVhostMatchScript("a.example.com"),
            "nginx -T 2>/dev/null | grep -A35 -B5 -F 'server_name a.example.com' | head -80");
  EXPECT_EQ(nginxVhostMatchScript("it's"),
            R"(nginx -T 2>/dev/null | grep -A35 -B5 -F 'server_name it'"'"'s' | head -80)");
  // The shell hands grep the text as it was.
  std::string script = nginxVhostMatchScript("it's");
  // The 3 skips "-F " itself, so the word begins at its opening quote and ends just before the
  // pipe to head.
  std::size_t from = script.find("-F ") + 3;
  std::string word = script.substr(from, script.find(" | head") - from);
  RunOutput run = runCommand(std::chrono::seconds(10), "sh", {"-c", "printf '%s\\n' " + word});
  EXPECT_EQ(run.output, "server_name it's");
}

// "coming soon" counts in any case, but the name must be spelled quillMere, so the all lower-case
// body yields nothing. A body with both marks gives both findings, the default page first.
TEST(HostProbeFindings, DefaultPageAndComingSoonPage) {
  const std::string defaultPage = "finding: local Host probe returned the nginx default page; check vhost routing "
                                  "and default_server precedence";
  const std::string comingSoon = "finding: local Host probe returned the quillMere coming-soon page";
  struct Case {
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"<title>Welcome to nginx!</title>", {defaultPage}},
      {"<title>a.example.com - Coming Soon</title> by quillMere", {comingSoon}},
      {"Welcome to nginx! quillMere COMING SOON", {defaultPage, comingSoon}},
      {"quillmere coming soon", {}},
      {"quillMere is live", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(hostProbeFindings(c.body), c.want) << c.body;

  // The probe keeps the first 4096 bytes: the agent's own starter page must
  // be known by them, whatever the runtime.
  for (std::string_view runtime : {"nginx-php-fpm", "nginx-nodejs", "nginx-standalone"}) {
    std::string page = comingSoonHTML("a-rather-long-name-for-a-site.example.com", runtime);
    // Equality with a single finding also means that the starter page must not contain the words
    // that mark the nginx default page.
    EXPECT_EQ(hostProbeFindings(page.substr(0, kLocalProbeBodyLimit)), std::vector<std::string>{comingSoon})
        << runtime;
  }
}

TEST(LocalHostProbe, RefusesAHostNameThatWouldBreakTheHeader) {
  // The line break would end the Host header and start a second one, so the name is refused with
  // an error of its own.
  Result<ProbeAnswer> probe = localHostHTTPProbe("a.example.com\r\nX-Injected: 1", "/");
  ASSERT_FALSE(probe);
  EXPECT_TRUE(probe.error().message().starts_with("invalid host name: ")) << probe.error().message();
}

}  // namespace
}  // namespace qm
