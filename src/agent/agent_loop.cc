#include "agent/agent_loop.h"

#include <malloc.h>

#include <ctime>

#include "agent/config_checks.h"
#include "agent/plane_watch.h"
#include "agent/read_config.h"
#include "agent/runtime_state.h"
#include "agent/update_watch.h"
#include "base/log.h"
#include "core/control_plane.h"
#include "core/http_client.h"
#include "core/self_update.h"
#include "host/random.h"
#include "host/service_notify.h"
#include "host/stop_request.h"

namespace qm {
namespace {

// A number from 0 to 1 for the back-off's jitter.
double jitter() {
  std::uint32_t v = 0;
  for (char c : randomToken(4)) v = (v << 4) | static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  return static_cast<double>(v) / 4294967295.0;
}

void publish(const std::string& runtimeDir, const AgentStatus& status) {
  std::time_t now = std::time(nullptr);
  notifyStatus(statusLine(status, now));
  // The status is for people; a full /run must not stop the work.
  (void)writeStatusFile(runtimeDir, status, now);
}

}  // namespace

void runAgentLoop(const AgentConfig& config, const CapabilityTable& capabilities, const std::string& runtimeDir) {
  HttpClient client(kControlPlaneTimeout);
  UpdateWatch update{std::string(kUpdateStateDir)};
  logLine(LogLevel::Notice, "quillMere agent " + std::string(kAgentVersion) + " polling " + redactUrl(config.baseUrl));
  if (std::string warning = shortTokenWarning(config.token); !warning.empty()) logLine(LogLevel::Warning, warning);
  if (Result<UrlFacts> facts = checkControlPlaneUrl(config.baseUrl); facts) {
    if (std::string warning = plainHttpWarning(*facts); !warning.empty()) logLine(LogLevel::Warning, warning);
  }
  if (!selfUpdateEnabled(config)) logLine(LogLevel::Notice, "self-update is turned off (QUILLMERE_SELF_UPDATE)");
  PlaneWatch watch(config.pollInterval, PlaneWatch::Clock::now());
  AgentStatus status;
  status.state = "polling";
  publish(runtimeDir, status);
  while (!stopRequested()) {
    TurnResult turn;
    if (Status s = postHeartbeat(client, config, "healthy"); !s) {
      turn.heartbeatError = s.error().message();
    } else {
      status.lastHeartbeat = std::time(nullptr);
      if (std::string line = update.heartbeatAccepted(); !line.empty()) logLine(LogLevel::Error, line);
    }
    watchdogProgress();
    TaskSummary task;
    if (Status s = pollOnce(client, config, capabilities, &task); !s) turn.pollError = s.error().message();
    watchdogProgress();
    // A stop cut this turn short (a dropped heartbeat, no claim): nothing of
    // it is news.
    if (stopRequested() && task.id.empty()) break;
    if (!task.id.empty()) {
      status.lastTask = task.id;
      status.lastTaskOutcome = task.outcome;
    }
    TurnVerdict verdict = watch.afterTurn(turn, PlaneWatch::Clock::now(), jitter());
    for (const auto& [level, text] : verdict.lines) logLine(level, text);
    status.failedTurns = watch.failedTurns();
    status.lastError = turn.pollError ? *turn.pollError : turn.heartbeatError.value_or("");
    status.state = watch.failedTurns() > 1 ? "backing off" : "polling";
    publish(runtimeDir, status);
    // A large task leaves freed memory in the heap; give it back so the
    // agent returns to its idle size between turns.
    malloc_trim(0);
    if (config.once) break;
    // The interval is at least a second (checked at start); failures stretch it.
    pauseWithWatchdog(verdict.pause);
  }
  if (stopRequested()) {
    notifyStopping();
    status.state = "stopped";
    publish(runtimeDir, status);
    logLine(LogLevel::Notice, "quillMere agent stopped (" + stopSignalName() + ")");
  }
}

}  // namespace qm
