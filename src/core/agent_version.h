// The agent's version: the package's, from the first entry of
// debian/changelog. It is defined in one generated source file, so that a
// new changelog entry recompiles that file alone.
#pragma once

#include <string>
#include <string_view>

namespace qm {

extern const std::string_view kAgentVersion;

// "quillmere-agent/<version>": the User-Agent of every request the agent makes.
const std::string& userAgent();

}  // namespace qm
