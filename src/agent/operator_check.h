// quillmere-agent -check: what an operator needs to know before starting the
// service, in a few plain lines: the settings and where they come from, the
// control plane's answer to the token, the release key, the host programs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/plane_diagnosis.h"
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

struct KeyProbe {
  bool readable = false;
  std::string problem;
  std::string fingerprint;  // SHA-256 of the DER public key, lower-case hex
};

// The unit's file and the program its ExecStart= runs.
inline constexpr std::string_view kAgentUnit = "quillmere-agent.service";
inline constexpr std::string_view kAgentUnitDirs[] = {"/etc/systemd/system", "/run/systemd/system",
                                                      "/lib/systemd/system", "/usr/lib/systemd/system"};
inline constexpr std::string_view kPackagedAgent = "/usr/lib/quillmere-agent/quillmere-agent";

// The program of the last ExecStart= of a unit file's text (prefixes such
// as "-" or "@" dropped); "" when there is none. An empty ExecStart= resets
// the list, as in a drop-in.
std::string unitExecStart(std::string_view unitText, std::string current = "");

// Where the unit's program stands: which file it runs and their versions.
struct InstallProbe {
  std::string unitFile;              // "" when no unit file is found
  std::string unitProgram;           // ExecStart='s program
  std::string unitProgramVersion;    // "" when it cannot tell
  bool packagedPresent = false;
  std::string packagedVersion;
  std::string unitState;             // systemctl is-active's word; "" without systemctl
  std::string systemUpdateUnitFile;  // "" when not installed
};

CheckSetting selfUpdateCheckSetting(const char* environmentValue,
                                    const std::vector<std::pair<std::string, std::string>>& fileValues,
                                    std::string_view fileName);

struct ProgramGroup {
  std::string name;
  std::vector<std::pair<std::string, bool>> programs;  // program, present
};

struct CheckReport {
  std::string text;
  int exitCode = 1;  // 0 when the agent can run
};

struct CheckFacts {
  EnvironmentFileState file;
  PlaneProbe plane;
  KeyProbe key;
  InstallProbe install;
  CheckSetting selfUpdate;   // value as written; from "" when unset
  std::string clock;         // local time, shown when a certificate's dates matter
  std::vector<ProgramGroup> groups;
};

CheckReport formatCheckReport(const CheckSettings& settings, std::string_view fileName, const CheckFacts& facts);

// Reads the environment file, sends one heartbeat (the only request of the
// agent's API that claims nothing), looks at the key and the programs.
CheckReport runOperatorCheck(const ConfigOutcome& start);

}  // namespace qm
