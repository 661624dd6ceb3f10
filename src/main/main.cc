// quillmere-agent: polls the control plane and runs its tasks on this server.
#include <curl/curl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/agent_loop.h"
#include "agent/capability_table.h"
#include "agent/operator_check.h"
#include "agent/read_config.h"
#include "agent/runtime_state.h"
#include "base/log.h"
#include "host/process.h"
#include "core/self_update.h"
#include "host/service_notify.h"
#include "host/stop_request.h"

namespace {

// The update marker is there from a self-update until the new program's
// first accepted heartbeat.
bool onTrialAfterUpdate() {
  std::string marker = std::string(qm::kUpdateStateDir) + "/" + std::string(qm::kUpdatePendingName);
  return ::access(marker.c_str(), F_OK) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything is logged or started: where lines go, and the service
  // manager's variables out of the environment that children inherit.
  qm::detectJournalStderr();
  qm::takeServiceNotifySettings();
  std::vector<std::string> args(argv + 1, argv + argc);
  qm::ConfigOutcome start = qm::readConfig(args, [](const char* name) -> const char* { return std::getenv(name); });
  qm::scrubTokenFromEnvironment();
  if (start.listCapabilities) {
    for (const auto& entry : qm::capabilityTable()) std::printf("%s\n", entry.first.c_str());
    return 0;
  }
  if (!start.run) {
    std::fputs(start.stdoutText.c_str(), stdout);
    // A refused command line stops the agent: its first line (the problem)
    // is an error in the journal, the usage after it plain text.
    if (!start.stderrText.empty() && qm::logToJournal()) std::fputs("<3>", stderr);
    std::fputs(start.stderrText.c_str(), stderr);
    if (!start.logLine.empty()) qm::logLine(qm::LogLevel::Error, start.logLine);
    // Status 1 tells the unit not to restart (a restart cannot mend the
    // configuration), except for a program on trial after a self-update:
    // its restarts let the start check put the previous one back.
    if (start.exitCode == 1 && onTrialAfterUpdate()) return qm::kExitConfigOnTrial;
    return start.exitCode;
  }
  if (start.check) {
    signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    qm::CheckReport report = qm::runOperatorCheck(start);
    std::fputs(report.text.c_str(), stdout);
    curl_global_cleanup();
    return report.exitCode;
  }
  qm::addLogSecret(start.config.token);
  // One agent loop per host: a manual -once next to the service would claim
  // tasks at the same time. Held until the process ends.
  std::string runtimeDir = qm::runtimeDirFrom(std::getenv("RUNTIME_DIRECTORY"));
  qm::Result<qm::UniqueFd> lock = qm::takeAgentLock(runtimeDir);
  if (!lock) {
    qm::logLine(qm::LogLevel::Error, lock.error().message());
    return qm::kExitLockHeld;
  }
  qm::installStopHandlers();
  // Large blocks (a big task, its results) come from their own mappings and
  // go back to the system when freed. A fixed threshold also stops glibc from
  // raising it after such a block is freed, which would put the next ones on
  // the heap where they linger.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::notifyReady();
  qm::runAgentLoop(start.config, qm::capabilityTable(), runtimeDir);
  curl_global_cleanup();
  return 0;
}
