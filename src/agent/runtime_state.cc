/*
 * Keeps the agent's lock and status file in its runtime directory. runtimeDirFrom picks the
 * directory, takeAgentLock lets one agent loop at a time hold it, and writeStatusFile publishes
 * the current state there for others to read. Both writers create the directory if needed and work
 * through a ConfinedDir. The status is rendered as one line for people or as key=value lines for
 * programs.
 */
#include "agent/runtime_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/confined_dir.h"
#include "base/file_write.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "core/agent_version.h"

namespace qm {
namespace {

// A clock set back since then gives 0 s rather than a negative age.
std::string ago(std::time_t then, std::time_t now) {
  long long s = now >= then ? static_cast<long long>(now - then) : 0;
  return std::to_string(s) + " s ago";
}

Result<ConfinedDir> openRuntimeDir(const std::string& dir) {
  QM_TRY(makeDirs(dir, 0755));
  return ConfinedDir::open(dir);
}

}  // namespace

// The value may be a colon-separated list, of which the first entry counts: "/run/a:/run/b" gives
// "/run/a". A null, empty or relative value falls back to kRuntimeDir.
std::string runtimeDirFrom(const char* runtimeDirectory) {
  if (runtimeDirectory != nullptr) {
    std::string_view first(runtimeDirectory);
    first = first.substr(0, first.find(':'));
    if (first.starts_with("/")) return std::string(first);
  }
  return std::string(kRuntimeDir);
}

// The lock lasts as long as the returned descriptor stays open, so the caller must keep it for the
// life of the loop. The kernel drops it when the process ends, so a file left behind blocks
// nobody.
Result<UniqueFd> takeAgentLock(const std::string& dir) {
  ConfinedDir runtime = QM_TRY_CTX(openRuntimeDir(dir), "agent lock");
  std::string name(kLockName);
  std::string shown = runtime.full(name);
  // Opened without O_TRUNC because the lock is not yet held: truncating here would wipe the pid of
  // the current holder.
  UniqueFd fd = QM_TRY_CTX(runtime.openFile(name, O_RDWR | O_CREAT, 0644), "agent lock");
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since later calls may change errno.
    int err = errno;
    if (err != EWOULDBLOCK) return fail(fileError("lock", shown, err));
    std::string holder;
    if (Result<std::string> text = readFdText(fd.get(), 64, shown); text) holder = std::string(trimSpace(*text));
    return fail("another agent loop runs on this host (" + shown + " is held" +
                (holder.empty() ? std::string("") : " by pid " + logText(holder)) + ")");
  }
  // The holder's pid, for the message of the next one that tries.
  std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, as "678" written over "12345" would leave a stray digit behind. A failure is
  // ignored: the pid only serves the message, and the lock is already held.
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  return fd;
}

std::string statusLine(const AgentStatus& s, std::time_t now) {
  std::string line = s.state;
  if (s.lastHeartbeat) {
    line += "; heartbeat accepted " + ago(*s.lastHeartbeat, now) + " (" + rfc3339Local(*s.lastHeartbeat) + ")";
  } else {
    line += "; no heartbeat accepted yet";
  }
  if (s.failedTurns > 0) line += "; " + std::to_string(s.failedTurns) + " failed turns";
  if (!s.lastTask.empty()) line += "; last task " + s.lastTask + " " + s.lastTaskOutcome;
  return logText(line);
}

// Each key is written even without a value, so a reader finds the same set of lines every time.
std::string statusFileText(const AgentStatus& s, std::time_t now, long pid) {
  std::string text;
  auto add = [&](std::string_view key, std::string_view value) {
    text += std::string(key) + "=" + logText(value) + "\n";
  };
  add("version", kAgentVersion);
  add("pid", std::to_string(pid));
  add("updated", rfc3339Local(now));
  add("state", s.state);
  add("last_heartbeat", s.lastHeartbeat ? rfc3339Local(*s.lastHeartbeat) : "");
  // Empty, not 0, when no heartbeat was accepted, which keeps "never" apart from "just now".
  add("last_heartbeat_age_seconds",
      s.lastHeartbeat ? std::to_string(now >= *s.lastHeartbeat ? now - *s.lastHeartbeat : 0) : "");
  add("failed_turns", std::to_string(s.failedTurns));
  add("last_error", s.lastError);
  add("last_task", s.lastTask);
  add("last_task_outcome", s.lastTaskOutcome);
  return text;
}

Status writeStatusFile(const std::string& dir, const AgentStatus& status, std::time_t now) {
  ConfinedDir runtime = QM_TRY_CTX(openRuntimeDir(dir), "status file");
  // Readable by all: it holds times, counts and task ids, no secret, and a
  // monitoring check need not run as root to read it.
  return writeFileAt(runtime, kStatusName, statusFileText(status, now, static_cast<long>(::getpid())),
                     {.mode = 0644});
}

}  // namespace qm
