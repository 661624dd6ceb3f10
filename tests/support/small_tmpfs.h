// Test helper: runs a piece of work in a child process that sees a small
// private tmpfs at a given directory, to reach "disk full" without filling
// the machine's disk.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace qm::test {

struct SmallTmpfsRun {
  bool mounted = false;  // false: this machine gives no private mount (the text says why)
  bool exited = false;   // the child ran the work to its end
  std::string text;      // what the work returned
};

// work runs in the child with a 64 MiB tmpfs mounted at mnt; its returned
// text comes back through a pipe.
inline SmallTmpfsRun inSmallTmpfs(const std::filesystem::path& mnt, const std::function<std::string()>& work) {
  SmallTmpfsRun run;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return run;
  pid_t pid = ::fork();
  if (pid < 0) return run;
  if (pid == 0) {
    ::close(pipeFds[0]);
    auto report = [&](const std::string& text, int code) {
      (void)!::write(pipeFds[1], text.data(), text.size());
      ::_exit(code);
    };
    if (::unshare(CLONE_NEWNS) != 0) report(std::string("unshare: ") + std::strerror(errno), 2);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) report("private mounts failed", 2);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64m") != 0) report("mount tmpfs failed", 2);
    report(work(), 0);
  }
  ::close(pipeFds[1]);
  char buf[1024];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) run.text.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return run;
  run.mounted = WEXITSTATUS(status) != 2;
  run.exited = WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace qm::test
