// quillmere-agent -check: what an operator needs to know before starting the
// service, in a few plain lines: the settings and where they come from, the
// control plane's answer to the token, the release key, the host programs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/read_config.h"

namespace qm {

// Read by the service through its unit's EnvironmentFile=.
inline constexpr std::string_view kAgentEnvironmentFile = "/etc/quillmere/agent.env";

// KEY=VALUE lines the way systemd reads an EnvironmentFile: "#" and ";"
// start comments, single quotes are literal, double quotes take backslash
// escapes, a trailing backslash continues the line, blanks around an
// unquoted value go. Lines that are not assignments are skipped.
std::vector<std::pair<std::string, std::string>> parseEnvironmentFile(std::string_view text);

struct CheckSetting {
  std::string value;
  std::string from;  // "flag -url", "environment QUILLMERE_URL", a file, "default"; "" when not set
};

struct CheckSettings {
  CheckSetting url;
  CheckSetting token;
  CheckSetting releaseKey;
  long long pollSeconds = 15;
};

// The settings -check works with: flags, then the environment, then the
// environment file (the service's source when started by systemd).
CheckSettings checkSettings(const ConfigOutcome& start,
                            const std::vector<std::pair<std::string, std::string>>& fileValues,
                            std::string_view fileName);

struct EnvironmentFileState {
  bool exists = false;
  std::string problem;  // why it could not be read
  unsigned mode = 0;
};

enum class PlaneAnswer { NotAsked, NoAnswer, Accepted, Refused, Other };

struct PlaneProbe {
  PlaneAnswer answer = PlaneAnswer::NotAsked;
  std::string detail;  // status text or transfer error
};

struct KeyProbe {
  bool readable = false;
  std::string problem;
};

struct ProgramGroup {
  std::string name;
  std::vector<std::pair<std::string, bool>> programs;  // program, present
};

struct CheckReport {
  std::string text;
  int exitCode = 1;  // 0 when the agent can run
};

CheckReport formatCheckReport(const CheckSettings& settings, std::string_view fileName,
                              const EnvironmentFileState& file, const PlaneProbe& plane, const KeyProbe& key,
                              const std::vector<ProgramGroup>& groups);

// Reads the environment file, sends one heartbeat (the only request of the
// agent's API that claims nothing), looks at the key and the programs.
CheckReport runOperatorCheck(const ConfigOutcome& start);

}  // namespace qm
