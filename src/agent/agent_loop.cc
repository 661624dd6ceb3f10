#include "agent/agent_loop.h"

#include <malloc.h>


#include "agent/read_config.h"
#include "agent/update_watch.h"
#include "base/log.h"
#include "core/control_plane.h"
#include "core/http_client.h"
#include "core/self_update.h"
#include "host/service_notify.h"

namespace qm {

void runAgentLoop(const AgentConfig& config, const CapabilityTable& capabilities) {
  HttpClient client(kControlPlaneTimeout);
  UpdateWatch update{std::string(kUpdateStateDir)};
  logLine(LogLevel::Notice, "quillMere agent " + std::string(kAgentVersion) + " polling " + redactUrl(config.baseUrl));
  if (std::string warning = shortTokenWarning(config.token); !warning.empty()) logLine(LogLevel::Warning, warning);
  while (true) {
    if (Status s = postHeartbeat(client, config, "healthy"); !s) {
      logLine(LogLevel::Warning, "heartbeat failed: " + s.error().message());
    } else if (std::string line = update.heartbeatAccepted(); !line.empty()) {
      logLine(LogLevel::Error, line);
    }
    watchdogProgress();
    if (Status s = pollOnce(client, config, capabilities); !s) {
      logLine(LogLevel::Warning, "poll failed: " + s.error().message());
    }
    watchdogProgress();
    // A large task leaves freed memory in the heap; give it back so the
    // agent returns to its idle size between turns.
    malloc_trim(0);
    if (config.once) return;
    // A zero or negative interval means no pause; a slow turn is never made up for.
    if (config.pollInterval.count() > 0) pauseWithWatchdog(config.pollInterval);
  }
}

}  // namespace qm
