#include "host/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file_write.h"
#include "base/text.h"
#include "host/service_notify.h"
#include "host/stop_request.h"

extern char** environ;

namespace qm {

ChildEnvironment::ChildEnvironment() {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with(kTokenVariable) && (*e)[kTokenVariable.size()] == '=') continue;
    entries_.push_back(*e);
  }
  entries_.push_back(nullptr);
}

void scrubTokenFromEnvironment() {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.size() > kTokenVariable.size() && entry.starts_with(kTokenVariable) &&
        entry[kTokenVariable.size()] == '=') {
      std::memset(*e + kTokenVariable.size() + 1, 0, entry.size() - kTokenVariable.size() - 1);
    }
  }
}

namespace {

using Clock = std::chrono::steady_clock;

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Owns the pipes and the child for one run.
class Child {
 public:
  ~Child() {
    for (int* fd : {&outRead_, &errRead_, &inWrite_, &pidFd_}) closeFd(*fd);
    if (pid_ > 0 && !reaped_) {
      kill(-pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
    }
  }

  Status start(const std::string& path, const ProcessRequest& req) {
    int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
    if (pipe2(outPipe, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
    outRead_ = outPipe[0];
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
      close(outPipe[1]);
      return fail("pipe: " + errnoText(errno));
    }
    errRead_ = errPipe[0];
    bool feedsInput = req.inputText.has_value() || req.inputReader != nullptr;
    if (feedsInput && pipe2(inPipe, O_CLOEXEC) != 0) {
      close(outPipe[1]);
      close(errPipe[1]);
      return fail("pipe: " + errnoText(errno));
    }
    inWrite_ = inPipe[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (feedsInput) {
      posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);  // the agent ignores SIGPIPE; children must not
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(req.program.c_str()));
    for (const std::string& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    ChildEnvironment env;
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(outPipe[1]);
    close(errPipe[1]);
    if (inPipe[0] >= 0) close(inPipe[0]);
    if (rc != 0) return fail("fork/exec " + path + ": " + errnoText(rc));
    pid_ = pid;
    pidFd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (inWrite_ >= 0) fcntl(inWrite_, F_SETFL, fcntl(inWrite_, F_GETFL) | O_NONBLOCK);
    return {};
  }

  void wait(const ProcessRequest& req, ProcessOutcome& outcome) {
    Clock::time_point deadline = Clock::now() + req.limit;
    std::string pending;  // input not yet written
    std::size_t pendingAt = 0;
    bool inputDone = inWrite_ < 0;
    if (req.inputText) pending = *req.inputText;
    std::array<char, 65536> buf;

    while (true) {
      if (reaped_ && outRead_ < 0 && errRead_ < 0) break;
      auto now = Clock::now();
      endForStop(now, outcome);
      if (now >= deadline) {
        if (!reaped_) outcome.timedOut = true;
        // Kill the whole group: the child at its limit, or whatever it left
        // behind still holding the pipes.
        kill(-pid_, SIGKILL);
        break;
      }
      if (!inputDone && pendingAt == pending.size() && req.inputReader != nullptr) {
        Result<std::size_t> n = (*req.inputReader)(std::span<char>(buf.data(), buf.size()));
        if (!n) {
          inputError_ = n.error();
          inputDone = true;
        } else if (*n == 0) {
          inputDone = true;
        } else {
          pending.assign(buf.data(), *n);
          pendingAt = 0;
        }
      }
      if (!inputDone && pendingAt == pending.size() && req.inputReader == nullptr) inputDone = true;
      if (inputDone) closeFd(inWrite_);

      std::array<pollfd, 5> fds{};
      nfds_t n = 0;
      auto add = [&](int fd, short events) {
        if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
      };
      add(outRead_, POLLIN);
      add(errRead_, POLLIN);
      add(inWrite_, POLLOUT);
      if (!reaped_) add(pidFd_, POLLIN);
      add(stopWakeFd(), POLLIN);  // a stop signal wakes the wait
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      wait = std::min<long long>(wait, untilStopStep(now).count() + 1);
      // Without a pidfd, look at the child now and then.
      if (pidFd_ < 0 && !reaped_) wait = std::min<long long>(wait, 50);
      // A wait under a limit this loop enforces is progress: wake to say so.
      if (long long period = watchdogPeriod().count(); period > 0) wait = std::min<long long>(wait, period);
      int ready = poll(fds.data(), n, static_cast<int>(std::min<long long>(wait, 1 << 30)));
      if (ready < 0 && errno != EINTR) {
        // Without poll nothing can be watched: end the group rather than
        // wait for it blindly.
        waitError_ = Error("poll: " + errnoText(errno));
        kill(-pid_, SIGKILL);
        break;
      }

      drain(outRead_, outcome.out, buf, req.outputSink);
      drain(errRead_, outcome.err, buf, nullptr);
      if (inWrite_ >= 0 && pendingAt < pending.size()) {
        ssize_t w = write(inWrite_, pending.data() + pendingAt, pending.size() - pendingAt);
        if (w > 0) {
          pendingAt += static_cast<std::size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          inputDone = true;  // the program stopped reading (EPIPE): not an error of ours
          closeFd(inWrite_);
        }
      }
      if (!reaped_) reap(false, outcome);
      watchdogProgress();
    }
    if (!reaped_) reap(true, outcome);
    if (inputError_) outcome.startError = inputError_;
    if (waitError_) outcome.startError = waitError_;
  }

 private:
  // Once the agent is asked to stop and the grace is over: SIGTERM to the
  // whole group, SIGKILL kStopKillDelay later for whatever is left.
  void endForStop(Clock::time_point now, ProcessOutcome& outcome) {
    drainStopPipe();
    if (stopTermAt_ == Clock::time_point{}) {
      if (!stopGraceOver()) return;
      stopTermAt_ = now;
      outcome.stopped = true;
      noteInterruptedByStop();
      kill(-pid_, SIGTERM);
      return;
    }
    if (!stopKilled_ && now >= stopTermAt_ + kStopKillDelay) {
      stopKilled_ = true;
      kill(-pid_, SIGKILL);
    }
  }

  // How long the wait may sleep before the stop needs a look again.
  std::chrono::milliseconds untilStopStep(Clock::time_point now) const {
    if (stopTermAt_ == Clock::time_point{}) return untilGraceOver();
    if (stopKilled_) return std::chrono::hours(1);
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(stopTermAt_ + kStopKillDelay - now));
  }

  void drain(int& fd, OutputCapture& capture, std::array<char, 65536>& buf, const OutputSink* sink) {
    if (fd < 0) return;
    while (true) {
      ssize_t r = read(fd, buf.data(), buf.size());
      if (r > 0) {
        std::string_view piece(buf.data(), static_cast<std::size_t>(r));
        capture.append(piece);
        if (sink != nullptr) (*sink)(piece);
        if (static_cast<std::size_t>(r) < buf.size()) return;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) return;
      closeFd(fd);  // end of output (or a read error)
      return;
    }
  }

  void reap(bool block, ProcessOutcome& outcome) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r != pid_) return;
    reaped_ = true;
    closeFd(pidFd_);
    if (WIFEXITED(status)) {
      outcome.exited = true;
      outcome.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      outcome.termSignal = WTERMSIG(status);
    }
  }

 public:
  void makeReadsNonBlocking() {
    for (int fd : {outRead_, errRead_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  Clock::time_point stopTermAt_{};
  bool stopKilled_ = false;
  int outRead_ = -1, errRead_ = -1, inWrite_ = -1, pidFd_ = -1;
  std::optional<Error> inputError_;
  std::optional<Error> waitError_;
};

}  // namespace

std::string signalName(int sig) {
  const char* d = strsignal(sig);
  return toLower(d != nullptr ? d : ("signal " + std::to_string(sig)).c_str());
}

Result<std::string> lookPath(std::string_view program) {
  std::string name(program);
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    struct stat st{};
    if (stat(name.c_str(), &st) != 0) return fail("exec: \"" + name + "\": stat " + name + ": " + errnoText(errno));
    return fail("exec: \"" + name + "\": permission denied");
  }
  if (!name.empty()) {
    const char* path = std::getenv("PATH");
    for (const std::string& dir : splitOn(path != nullptr ? path : "", ':')) {
      if (dir.empty() || dir[0] != '/') continue;  // never resolve relative to the working directory
      std::string candidate = dir + "/" + name;
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  return fail("exec: \"" + name + "\": executable file not found in $PATH");
}

Status startDetached(std::string_view program, const std::vector<std::string>& args) {
  std::string path = QM_TRY(lookPath(program));
  std::string name(program);
  std::vector<char*> argv{name.data()};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ChildEnvironment env;  // everything the children use is ready before fork

  // The program is started by a short-lived middle process that exits at
  // once: the program is then adopted (and reaped) by init, never left as a
  // zombie of the agent. A close-on-exec pipe carries an exec failure back.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  pid_t middle = fork();
  if (middle < 0) {
    int err = errno;
    close(report[0]);
    close(report[1]);
    return fail("fork/exec " + path + ": " + errnoText(err));
  }
  if (middle == 0) {
    // Only async-signal-safe calls from here on.
    pid_t pid = fork();
    if (pid == 0) {
      struct sigaction dfl{};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int null = open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
      if (null > 2) close(null);
      execve(path.c_str(), argv.data(), env.data());
    }
    // Here the program's exec failed (pid 0) or the second fork did (-1).
    if (pid <= 0) {
      int err = errno;
      (void)!write(report[1], &err, sizeof err);
    }
    _exit(pid == 0 ? 127 : 0);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t got;
  do {
    got = read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err)) return fail("fork/exec " + path + ": " + errnoText(err));
  return {};
}

ProcessOutcome runProcess(const ProcessRequest& request) {
  // A program that stops reading its input must not take the agent down with
  // SIGPIPE; the write then fails with EPIPE instead.
  static const bool ignoreSigpipe = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignoreSigpipe;
  ProcessOutcome outcome;
  if (stopGraceOver()) {
    // The agent is stopping and the running command's time is up: nothing
    // new starts.
    outcome.stopped = true;
    outcome.startError = Error(std::string(kStoppingText));
    noteInterruptedByStop();
    return outcome;
  }
  Result<std::string> path = lookPath(request.program);
  if (!path) {
    outcome.startError = path.error();
    return outcome;
  }
  Child child;
  if (Status started = child.start(*path, request); !started) {
    outcome.startError = started.error();
    return outcome;
  }
  child.makeReadsNonBlocking();
  child.wait(request, outcome);
  return outcome;
}

}  // namespace qm
