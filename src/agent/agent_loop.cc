#include "agent/agent_loop.h"

#include <malloc.h>

#include <thread>

#include "base/log.h"
#include "core/control_plane.h"
#include "core/http_client.h"

namespace qm {

void runAgentLoop(const AgentConfig& config, const CapabilityTable& capabilities) {
  HttpClient client(kControlPlaneTimeout);
  logLine("quillMere agent " + std::string(kAgentVersion) + " polling " + redactUrl(config.baseUrl));
  while (true) {
    if (Status s = postHeartbeat(client, config, "healthy"); !s) {
      logLine("heartbeat failed: " + s.error().message());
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
