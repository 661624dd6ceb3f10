// quillmere-agent: polls the control plane and runs its tasks on this server.
#include <curl/curl.h>
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/agent_loop.h"
#include "agent/capability_table.h"
#include "agent/read_config.h"
#include "base/log.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  qm::ConfigOutcome start = qm::readConfig(args, [](const char* name) -> const char* { return std::getenv(name); });
  if (!start.run) {
    std::fputs(start.stdoutText.c_str(), stdout);
    std::fputs(start.stderrText.c_str(), stderr);
    if (!start.logLine.empty()) qm::logLine(start.logLine);
    return start.exitCode;
  }
  qm::addLogSecret(start.config.token);
  // Large blocks (a big task, its results) come from their own mappings and
  // go back to the system when freed. A fixed threshold also stops glibc from
  // raising it after such a block is freed, which would put the next ones on
  // the heap where they linger.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  qm::runAgentLoop(start.config, qm::capabilityTable());
  curl_global_cleanup();
  return 0;
}
