#include "agent/agent_loop.h"

#include <malloc.h>

#include <thread>

#include "agent/update_watch.h"
#include "base/log.h"
#include "core/control_plane.h"
#include "core/http_client.h"
#include "core/self_update.h"

namespace qm {

void runAgentLoop(const AgentConfig& config, const CapabilityTable& capabilities) {
  HttpClient client(kControlPlaneTimeout);
  UpdateWatch update{std::string(kUpdateStateDir)};
  logLine("quillMere agent " + std::string(kAgentVersion) + " polling " + redactUrl(config.baseUrl));
  while (true) {
    if (Status s = postHeartbeat(client, config, "healthy"); !s) {
      logLine("heartbeat failed: " + s.error().message());
    } else if (std::string line = update.heartbeatAccepted(); !line.empty()) {
      logLine(line);
    }
    if (Status s = pollOnce(client, config, capabilities); !s) {
      logLine("poll failed: " + s.error().message());
    }
    // A large task leaves freed memory in the heap; give it back so the
    // agent returns to its idle size between turns.
    malloc_trim(0);
    if (config.once) return;
    // A zero or negative interval means no pause; a slow turn is never made up for.
    if (config.pollInterval.count() > 0) std::this_thread::sleep_for(config.pollInterval);
  }
}

}  // namespace qm
