/*
 * Answers whether the agent could run on this host, and why not, as a text report with an exit
 * code. runOperatorCheck gathers the facts: it reads the environment file, merges it with the
 * start configuration, sends one heartbeat and looks at keys, units and programs.
 * formatCheckReport then turns those facts into text without probing anything itself. The parsing
 * and formatting functions work only on their arguments, while the probe functions touch the host
 * or the network. Settings have to be merged before the probes, which use the resulting URL, token
 * and key path.
 */
#include "agent/operator_check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "agent/config_checks.h"
#include "base/file_write.h"
#include "base/text.h"
#include "core/control_plane.h"
#include "core/http_client.h"
#include "core/release_signature.h"
#include "core/self_update.h"
#include "core/wire_records.h"
#include "databases/mysql_client.h"
#include "host/runner.h"
#include "host/telemetry.h"
#include "maintenance/system_updates.h"
#include "sites/php_fpm_pool.h"

namespace qm {

namespace {

// A newline is left out because it ends an assignment. '\r' is included, so a file with CRLF line
// ends leaves no stray character behind an unquoted value.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Letters, digits and '_' are allowed, with no digit in front: "A1" passes, while "1A" and "export
// A" do not.
bool validKey(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string trimmed(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// The mask drops the file type bits that stat puts in the mode, so 0100600 is shown as "0600".
std::string octal(unsigned mode) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%04o", mode & 07777);
  return buffer;
}

std::string stripSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// Reads KEY=value assignments in one pass, with i as the shared position. Quoted and plain pieces
// of a value are joined: A=x "y z" gives "x y z", and blanks at the end are dropped. Lines with an
// unusable key are skipped without an error. Repeated keys are all returned in file order, so the
// callers decide which one counts.
std::vector<std::pair<std::string, std::string>> parseEnvironmentFile(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> result;
  std::size_t i = 0, n = text.size();
  auto skipLine = [&] {
    while (i < n && text[i] != '\n') ++i;
  };
  while (i < n) {
    while (i < n && (isBlank(text[i]) || text[i] == '\n')) ++i;
    if (i >= n) break;
    if (text[i] == '#' || text[i] == ';') {
      skipLine();
      continue;
    }
    std::size_t start = i;
    while (i < n && text[i] != '=' && text[i] != '\n') ++i;
    std::string key = trimmed(text.substr(start, i - start));
    // The key scan stops at the newline when a line has no "=". skipLine then stays on that
    // newline, and the next round steps over it, so the following line is not lost.
    if (i >= n || text[i] == '\n' || !validKey(key)) {
      skipLine();
      continue;
    }
    ++i;  // "="
    while (i < n && isBlank(text[i])) ++i;
    std::string value, pendingBlank;
    while (i < n && text[i] != '\n') {
      char c = text[i];
      if (c == '\'') {
        value += pendingBlank;
        pendingBlank.clear();
        // Nothing is an escape inside single quotes. Without a closing quote the value takes the
        // rest of the text and i ends up one past n, which is why the loops test i < n and not i
        // != n.
        std::size_t end = text.find('\'', i + 1);
        if (end == std::string_view::npos) end = n;
        value.append(text.substr(i + 1, end - i - 1));
        i = end + 1;
      } else if (c == '"') {
        value += pendingBlank;
        pendingBlank.clear();
        ++i;
        // A double-quoted piece may run over several lines. A backslash is removed only before the
        // four characters tested below or before a newline, which it joins; before anything else,
        // as in "a\d", it stays in the value.
        while (i < n && text[i] != '"') {
          if (text[i] == '\\' && i + 1 < n) {
            char next = text[i + 1];
            if (next == '\n') {
              i += 2;
              continue;
            }
            if (next == '"' || next == '\\' || next == '`' || next == '$') {
              value += next;
              i += 2;
              continue;
            }
          }
          value += text[i++];
        }
        ++i;
      } else if (c == '\\' && i + 1 < n) {
        value += pendingBlank;
        pendingBlank.clear();
        if (text[i + 1] != '\n') value += text[i + 1];
        i += 2;
      } else if (isBlank(c)) {
        pendingBlank += c;  // kept only when more text follows
        ++i;
      } else {
        value += pendingBlank;
        pendingBlank.clear();
        value += c;
        ++i;
      }
    }
    // Empty values are recorded too, so a later "KEY=" cancels an earlier assignment of the same
    // key.
    result.emplace_back(std::move(key), std::move(value));
  }
  return result;
}

// Values the agent was started with win; the file fills only what they leave open. An empty "from"
// means that no source gave the value, and the report and the heartbeat probe both rely on this.
// The poll interval is taken from the start configuration alone.
CheckSettings checkSettings(const ConfigOutcome& start,
                            const std::vector<std::pair<std::string, std::string>>& fileValues,
                            std::string_view fileName) {
  auto fromFile = [&](std::string_view key) {
    std::string found;
    for (const auto& [name, value] : fileValues) {
      if (name == key) found = value;  // the last assignment wins, as in systemd
    }
    return found;
  };
  CheckSettings settings;
  settings.url = {start.config.baseUrl, start.urlFrom};
  settings.token = {start.config.token, start.tokenFrom};
  settings.releaseKey = {start.config.releasePublicKeyFile, start.releaseKeyFrom};
  settings.pollSeconds = start.config.pollInterval.count();
  if (settings.url.from.empty()) {
    // Slashes at the end are removed because the heartbeat path, which begins with one, is
    // appended to this URL. A value of slashes only becomes empty and counts as not set.
    if (std::string url = stripSlashes(fromFile("QUILLMERE_URL")); !url.empty()) {
      settings.url = {url, std::string(fileName)};
    }
  }
  if (settings.token.from.empty()) {
    if (std::string token = fromFile("QUILLMERE_AGENT_TOKEN"); !token.empty()) {
      settings.token = {token, std::string(fileName)};
    }
  }
  // The release key has a built-in path, so here the word "default", not an empty source, says
  // that the file may replace it.
  if (settings.releaseKey.from == "default") {
    if (std::string key = fromFile("QUILLMERE_RELEASE_PUBLIC_KEY"); !key.empty()) {
      settings.releaseKey = {key, std::string(fileName)};
    }
  }
  return settings;
}

CheckSetting selfUpdateCheckSetting(const char* environmentValue,
                                    const std::vector<std::pair<std::string, std::string>>& fileValues,
                                    std::string_view fileName) {
  // A variable that is set wins over the file even when it is empty; only a null pointer means
  // unset.
  if (environmentValue != nullptr) return {environmentValue, "environment " + std::string(kSelfUpdateSetting)};
  CheckSetting setting;
  for (const auto& [name, value] : fileValues) {
    if (name == kSelfUpdateSetting) setting = {value, std::string(fileName)};
  }
  return setting;
}

// Returns just the program path of the last ExecStart line: "ExecStart=-/opt/agent -once" gives
// "/opt/agent". Text without such a line returns current unchanged, which lets drop-ins be applied
// one after another.
std::string unitExecStart(std::string_view unitText, std::string current) {
  for (const std::string& raw : splitOn(unitText, '\n')) {
    std::string_view line = trimSpace(raw);
    if (!line.starts_with("ExecStart=")) continue;
    std::string_view value = trimSpace(line.substr(10));
    // systemd allows these characters in front of the path to change how the program is run; they
    // are not part of the file name.
    while (!value.empty() && std::string_view("-@:+!").find(value.front()) != std::string_view::npos) {
      value.remove_prefix(1);
    }
    std::size_t end = value.find_first_of(" \t");
    current = std::string(value.substr(0, end));
  }
  return current;
}

namespace {

// Besides returning the text, this adds to blockers whatever keeps the agent from working.
// NotAsked adds nothing, because the missing URL or token is already in the list by then.
std::string planeLine(const PlaneProbe& plane, std::vector<std::string>& blockers) {
  switch (plane.answer) {
    case PlaneAnswer::NotAsked:
      return "not asked (needs the url and the token)";
    case PlaneAnswer::BadUrl:
      blockers.push_back("the url cannot be used");
      return "the url cannot be used: " + plane.detail;
    case PlaneAnswer::NoName:
      blockers.push_back("the control plane's name does not resolve");
      return "no answer: the name does not resolve: " + plane.detail;
    case PlaneAnswer::NoConnection:
      blockers.push_back("the control plane does not answer");
      return "no answer: no connection: " + plane.detail;
    case PlaneAnswer::TimedOut:
      blockers.push_back("the control plane does not answer");
      return "no answer in time: " + plane.detail;
    case PlaneAnswer::NoAnswer:
      blockers.push_back("the control plane does not answer");
      return "no answer: " + plane.detail;
    case PlaneAnswer::Tls:
      blockers.push_back("the control plane's certificate is not accepted");
      return "TLS failed: " + plane.detail;
    case PlaneAnswer::Accepted:
      return "answers and accepts the token (one heartbeat sent, " + plane.detail + ")";
    case PlaneAnswer::Refused:
      blockers.push_back("the token is refused");
      return "answers but refuses the token (" + plane.detail + ")";
    case PlaneAnswer::Other:
      blockers.push_back("the control plane refuses heartbeats");
      return "answers a heartbeat with " + plane.detail;
  }
  return "";
}

std::string versionText(const std::string& version) { return version.empty() ? "version unknown" : version; }

}  // namespace

// Problems that stop the agent are collected in blockers along the way, and that list alone
// decides the result line and the exit code. A missing environment file, release key, unit or host
// program is reported but does not make the check fail.
CheckReport formatCheckReport(const CheckSettings& settings, std::string_view fileName, const CheckFacts& facts) {
  const std::string name(fileName);
  const EnvironmentFileState& file = facts.file;
  const KeyProbe& key = facts.key;
  const InstallProbe& install = facts.install;
  std::string text = "quillmere-agent " + std::string(kAgentVersion) + " check\n";
  std::vector<std::string> blockers;

  // What would stop the agent at start is said here too, whichever source
  // gave the value: -check is asked before a start, not after it fails.
  if (!settings.url.from.empty()) {
    text += "url: " + redactUrl(settings.url.value) + " (from " + settings.url.from + ")\n";
    if (Result<UrlFacts> url = checkControlPlaneUrl(settings.url.value); !url) {
      text += "  problem: " + url.error().message() + "\n";
      blockers.push_back("the url is not usable");
    } else if (std::string warning = plainHttpWarning(*url); !warning.empty()) {
      text += "warning: " + warning + "\n";
    }
  } else {
    text += "url: not set (QUILLMERE_URL in " + name + ", or -url)\n";
    blockers.push_back("no url");
  }
  if (!settings.token.from.empty()) {
    // The report names where the token came from and does not print its value in this line.
    text += "token: set (from " + settings.token.from + ")\n";
    if (std::string warning = shortTokenWarning(settings.token.value); !warning.empty()) {
      text += "warning: " + warning + "\n";
    }
  } else {
    text += "token: not set (QUILLMERE_AGENT_TOKEN in " + name + ")\n";
    blockers.push_back("no token");
  }
  text += "poll interval: " + std::to_string(settings.pollSeconds) + " s\n";
  if (Status poll = checkPollSeconds(settings.pollSeconds); !poll) {
    text += "  problem: " + poll.error().message() + "\n";
    blockers.push_back("the poll interval is too short");
  }

  // The order of these tests matters: when stat itself failed there is a problem text but no mode,
  // so the mode comes last. Masking with 077 keeps the group and other bits: 0640 leaves 040 and
  // is reported, 0600 leaves 0.
  if (!file.exists) {
    text += "environment file: " + name + " missing (the service reads its settings there)\n";
  } else if (!file.problem.empty()) {
    text += "environment file: " + name + " cannot be read: " + file.problem + "\n";
  } else if ((file.mode & 077) != 0) {
    text += "environment file: " + name + " has mode " + octal(file.mode) +
            ", readable by other users; make it 0600\n";
  } else {
    text += "environment file: " + name + " (mode " + octal(file.mode) + ")\n";
  }

  text += "release key: " + settings.releaseKey.value + " (" + settings.releaseKey.from + "): ";
  text += key.readable ? "present, sha256 " + key.fingerprint + "\n"
                       : key.problem + "; self-update cannot verify releases\n";

  // Two questions sit in one value: the Result is false when the setting could not be parsed, and
  // the bool inside it says on or off. It may be read only after the first test.
  const Result<bool> selfUpdateOn = parseSelfUpdateSetting(facts.selfUpdate.value);
  if (!selfUpdateOn) blockers.push_back(std::string(kSelfUpdateSetting) + " is not a valid setting");
  text += "self-update: " + std::string(!selfUpdateOn ? "not a valid setting, the agent will not start" : *selfUpdateOn ? "on" : "off");
  if (facts.selfUpdate.from.empty()) {
    text += " (" + std::string(kSelfUpdateSetting) + " not set)\n";
  } else {
    text += " (" + std::string(kSelfUpdateSetting) + "=" + facts.selfUpdate.value + " from " + facts.selfUpdate.from +
            ")\n";
  }

  if (install.unitFile.empty()) {
    text += "unit: " + std::string(kAgentUnit) + " not found\n";
  } else {
    text += "unit: " + install.unitFile + " runs " + install.unitProgram + " (" +
            versionText(install.unitProgramVersion) + ")";
    text += install.unitState.empty() ? "\n" : ", " + install.unitState + "\n";
  }
  text += "packaged agent: " + std::string(kPackagedAgent) +
          (install.packagedPresent ? " (" + versionText(install.packagedVersion) + ")\n" : " not installed\n");
  text += "system updates: " + std::string(kSystemUpdateUnit) +
          (install.systemUpdateUnitFile.empty() ? " not installed; system_updates_apply will refuse\n"
                                                : " installed (" + install.systemUpdateUnitFile + ")\n");

  // This call can still add blockers, so it has to come before the result is worked out below.
  text += "control plane: " + planeLine(facts.plane, blockers) + "\n";
  if (facts.plane.clockMatters && !facts.clock.empty()) text += "  local clock: " + facts.clock + "\n";
  if (!facts.plane.nextStep.empty()) text += "  next step: " + facts.plane.nextStep + "\n";

  text += "host programs (capabilities that need them):\n";
  for (const ProgramGroup& group : facts.groups) {
    text += "  " + group.name + ":";
    for (std::size_t i = 0; i < group.programs.size(); ++i) {
      text += (i == 0 ? " " : ", ") + group.programs[i].first + (group.programs[i].second ? " present" : " missing");
    }
    text += "\n";
  }

  CheckReport report;
  if (blockers.empty()) {
    text += "result: the agent can run\n";
    report.exitCode = 0;
  } else {
    text += "result: the agent cannot run: ";
    for (std::size_t i = 0; i < blockers.size(); ++i) text += (i == 0 ? "" : ", ") + blockers[i];
    text += "\n";
    report.exitCode = 1;
  }
  report.text = std::move(text);
  return report;
}

namespace {

// Upper limit for the environment file, unit files and drop-ins, so that a wrongly placed huge
// file is not read whole into memory.
constexpr std::size_t kSmallFileLimit = 1024 * 1024;
constexpr std::chrono::seconds kProbeTimeout{15};
// Applies to each run on its own. probeInstall makes up to three: two version queries and one
// systemctl call.
constexpr std::chrono::seconds kVersionLimit{10};

// Sends a real heartbeat, so the control plane sees this host as "healthy" at that moment. Without
// a URL or a token nothing is sent and the probe is returned as it was created.
PlaneProbe probePlane(const CheckSettings& settings) {
  PlaneProbe probe;
  if (settings.url.from.empty() || settings.token.from.empty()) return probe;
  HttpClient client(std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout));
  HttpRequest request;
  request.method = "POST";
  request.url = settings.url.value + "/api/agent/heartbeat";
  request.headers = {"Authorization: Bearer " + settings.token.value, "Content-Type: application/json"};
  request.body = writeHeartbeatPayload("healthy", collectTelemetry());
  // Only the status code and its text are used below, so a long answer body is of no interest.
  request.bodyLimit = kErrorBodyLimit;
  Result<HttpResponse> response = client.send(request);
  if (!response) {
    // The curl code and the TLS verify result are kept by the client and not in the Result. They
    // are read here, before the client is used again or destroyed.
    const TransferFailure& failure = client.lastFailure();
    return classifyTransferFailure(failure.curlCode, failure.tlsVerifyResult, response.error().message());
  }
  return classifyHeartbeatStatus(response->code, response->statusText);
}

// The fields are readable, problem and fingerprint, in that order. A file that does not exist is
// told apart from one that is there but was refused, since the remedies differ.
KeyProbe probeKey(const std::string& path) {
  Result<std::string> text = readReleaseKeyFile(path);
  if (!text) {
    if (text.error().sysErrno() == ENOENT) return {false, "missing", ""};
    return {false, "refused: " + text.error().message(), ""};
  }
  Result<std::string> fingerprint = releaseKeyFingerprint(*text);
  if (!fingerprint) return {false, "refused: " + fingerprint.error().message(), ""};
  return {true, "", *fingerprint};
}

// What "-version" of an agent program prints after "quillmere-agent ".
std::string programVersion(const std::string& program) {
  RunOutput run = runCommand(kVersionLimit, program, {"-version"});
  if (!run.ok()) return "";
  std::string_view out = trimSpace(run.output);
  constexpr std::string_view kPrefix = "quillmere-agent ";
  // Output with another beginning or more than one line does not come from an agent's version
  // flag. It yields "", as a failed run does, and the report then says "version unknown".
  if (!out.starts_with(kPrefix) || out.find('\n') != std::string_view::npos) return "";
  return std::string(out.substr(kPrefix.size()));
}

bool isFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts, while a directory or a
  // dangling link does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A drop-in directory's *.conf names in the order systemd applies them.
std::vector<std::string> sortedConfFiles(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(d)) {
      std::string_view name(entry->d_name);
      // ".conf" has five characters, so the size test leaves out a file that has nothing in front
      // of the suffix.
      if (name.size() > 5 && name.ends_with(".conf")) names.emplace_back(name);
    }
    ::closedir(d);
  }
  // readdir returns names in no fixed order, and the order decides which ExecStart wins:
  // "20-b.conf" has to come after "10-a.conf".
  std::sort(names.begin(), names.end());
  return names;
}

// Finds out which program the service really starts. The first directory with a readable unit file
// supplies the unit, and then the drop-ins of all the directories are applied to it. The packaged
// agent is looked at separately, because the unit may run a different program.
InstallProbe probeInstall() {
  InstallProbe probe;
  const std::string unit(kAgentUnit);
  for (std::string_view dir : kAgentUnitDirs) {
    std::string file = std::string(dir) + "/" + unit;
    if (Result<std::string> text = readFileText(file, kSmallFileLimit); text) {
      probe.unitFile = file;
      probe.unitProgram = unitExecStart(*text);
      break;
    }
  }
  if (!probe.unitFile.empty()) {
    // Drop-ins of the administrator may name another program.
    for (std::string_view dir : kAgentUnitDirs) {
      std::string dropIns = std::string(dir) + "/" + unit + ".d";
      for (const std::string& name : sortedConfFiles(dropIns)) {
        if (Result<std::string> text = readFileText(dropIns + "/" + name, kSmallFileLimit); text) {
          // The program found so far is passed in, so a drop-in that changes only other settings
          // leaves it as it is.
          probe.unitProgram = unitExecStart(*text, probe.unitProgram);
        }
      }
    }
    if (!probe.unitProgram.empty() && isFile(probe.unitProgram)) {
      probe.unitProgramVersion = programVersion(probe.unitProgram);
    }
  }
  const std::string packaged(kPackagedAgent);
  probe.packagedPresent = isFile(packaged);
  if (probe.packagedPresent) probe.packagedVersion = programVersion(packaged);
  if (binaryExists("systemctl")) {
    RunOutput state = runCommand(kVersionLimit, "systemctl", {"is-active", unit});
    // The exit status is not tested: systemctl is-active fails for an inactive unit but still
    // prints its state, which is the word wanted here.
    std::string_view word = trimSpace(state.output);
    probe.unitState = std::string(word.substr(0, word.find('\n')));
  }
  probe.systemUpdateUnitFile = installedSystemUpdateUnitFile();
  return probe;
}

std::string localClock() {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  char buffer[64];
  // strftime returns 0 when the text does not fit, and the buffer's content is then undefined. The
  // report leaves the clock line out when it gets "".
  if (::localtime_r(&now, &local) == nullptr || std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S %Z", &local) == 0) {
    return "";
  }
  return buffer;
}

std::vector<ProgramGroup> probePrograms() {
  // The program name carries the PHP version: with "8.3" the search is for "php-fpm8.3".
  std::string phpFpm = "php-fpm" + phpFpmDefaults().version;
  std::vector<std::pair<std::string, std::vector<std::string>>> wanted = {
      {"sites", {"nginx", phpFpm}},
      {"ssh access", {"sshd"}},
      {"certificates", {"certbot"}},
      {"databases", {mysqlClient(), "psql"}},
      {"mail", {"postfix", "dovecot", "rspamd"}},
      {"system updates", {"apt-get"}},
  };
  std::vector<ProgramGroup> groups;
  for (auto& [name, programs] : wanted) {
    ProgramGroup group{name, {}};
    for (const std::string& program : programs) group.programs.emplace_back(program, binaryExists(program));
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace

// The order follows the data: the file is parsed first, then merged into the settings, and the
// heartbeat and key probes use the merged values. A failed probe becomes a line in the report and
// does not end the check early.
CheckReport runOperatorCheck(const ConfigOutcome& start) {
  const std::string fileName(kAgentEnvironmentFile);
  CheckFacts facts;
  std::vector<std::pair<std::string, std::string>> fileValues;
  struct stat st {};
  if (::stat(fileName.c_str(), &st) == 0) {
    facts.file.exists = true;
    facts.file.mode = st.st_mode;
    Result<std::string> text = readFileText(fileName, kSmallFileLimit);
    if (text) {
      fileValues = parseEnvironmentFile(*text);
    } else {
      // fileValues stays empty in this case, so the report shows only what the start configuration
      // and the environment gave.
      facts.file.problem = text.error().message();
    }
  } else if (errno != ENOENT) {
    // The file may well be there when stat fails for another reason, such as a directory that may
    // not be searched. Setting exists makes the report say "cannot be read" and not "missing".
    facts.file.exists = true;
    facts.file.problem = std::strerror(errno);
  }
  CheckSettings settings = checkSettings(start, fileValues, fileName);
  // getenv needs a terminated string, which a string_view does not promise, so the name is copied
  // first. The copy lives until the end of this statement.
  facts.selfUpdate =
      selfUpdateCheckSetting(std::getenv(std::string(kSelfUpdateSetting).c_str()), fileValues, fileName);
  facts.plane = probePlane(settings);
  if (facts.plane.clockMatters) facts.clock = localClock();
  facts.key = probeKey(settings.releaseKey.value);
  facts.install = probeInstall();
  facts.groups = probePrograms();
  return formatCheckReport(settings, fileName, facts);
}

}  // namespace qm
