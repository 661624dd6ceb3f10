#include "core/agent_version.h"

namespace qm {

const std::string& userAgent() {
  static const std::string text = "quillmere-agent/" + std::string(kAgentVersion);
  return text;
}

}  // namespace qm
