#include "agent/operator_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/file_write.h"
#include "core/control_plane.h"
#include "core/http_client.h"
#include "core/wire_records.h"
#include "host/runner.h"
#include "host/telemetry.h"
#include "sites/php_fpm_pool.h"

namespace qm {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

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
        std::size_t end = text.find('\'', i + 1);
        if (end == std::string_view::npos) end = n;
        value.append(text.substr(i + 1, end - i - 1));
        i = end + 1;
      } else if (c == '"') {
        value += pendingBlank;
        pendingBlank.clear();
        ++i;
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
    result.emplace_back(std::move(key), std::move(value));
  }
  return result;
}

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
    if (std::string url = stripSlashes(fromFile("QUILLMERE_URL")); !url.empty()) {
      settings.url = {url, std::string(fileName)};
    }
  }
  if (settings.token.from.empty()) {
    if (std::string token = fromFile("QUILLMERE_AGENT_TOKEN"); !token.empty()) {
      settings.token = {token, std::string(fileName)};
    }
  }
  if (settings.releaseKey.from == "default") {
    if (std::string key = fromFile("QUILLMERE_RELEASE_PUBLIC_KEY"); !key.empty()) {
      settings.releaseKey = {key, std::string(fileName)};
    }
  }
  return settings;
}

CheckReport formatCheckReport(const CheckSettings& settings, std::string_view fileName,
                              const EnvironmentFileState& file, const PlaneProbe& plane, const KeyProbe& key,
                              const std::vector<ProgramGroup>& groups) {
  const std::string name(fileName);
  std::string text = "quillmere-agent " + std::string(kAgentVersion) + " check\n";
  std::vector<std::string> blockers;

  if (!settings.url.from.empty()) {
    text += "url: " + redactUrl(settings.url.value) + " (from " + settings.url.from + ")\n";
  } else {
    text += "url: not set (QUILLMERE_URL in " + name + ", or -url)\n";
    blockers.push_back("no url");
  }
  if (!settings.token.from.empty()) {
    text += "token: set (from " + settings.token.from + ")\n";
    if (std::string warning = shortTokenWarning(settings.token.value); !warning.empty()) {
      text += "warning: " + warning + "\n";
    }
  } else {
    text += "token: not set (QUILLMERE_AGENT_TOKEN in " + name + ")\n";
    blockers.push_back("no token");
  }
  text += "poll interval: " + std::to_string(settings.pollSeconds) + " s\n";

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
  text += key.readable ? "present and readable\n" : key.problem + "; self-update cannot verify releases\n";

  text += "control plane: ";
  switch (plane.answer) {
    case PlaneAnswer::NotAsked:
      text += "not asked (needs the url and the token)\n";
      break;
    case PlaneAnswer::NoAnswer:
      text += "no answer: " + plane.detail + "\n";
      blockers.push_back("the control plane does not answer");
      break;
    case PlaneAnswer::Accepted:
      text += "answers and accepts the token (one heartbeat sent, " + plane.detail + ")\n";
      break;
    case PlaneAnswer::Refused:
      text += "answers but refuses the token (" + plane.detail + ")\n";
      blockers.push_back("the token is refused");
      break;
    case PlaneAnswer::Other:
      text += "answers a heartbeat with " + plane.detail + "\n";
      blockers.push_back("the control plane refuses heartbeats");
      break;
  }

  text += "host programs (capabilities that need them):\n";
  for (const ProgramGroup& group : groups) {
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

constexpr std::size_t kSmallFileLimit = 1024 * 1024;
constexpr std::chrono::seconds kProbeTimeout{15};

PlaneProbe probePlane(const CheckSettings& settings) {
  PlaneProbe probe;
  if (settings.url.from.empty() || settings.token.from.empty()) return probe;
  std::string url = settings.url.value + "/api/agent/heartbeat";
  if (Status valid = validateUrl(url); !valid) {
    return {PlaneAnswer::NoAnswer, valid.error().message()};
  }
  HttpClient client(std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout));
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {"Authorization: Bearer " + settings.token.value, "Content-Type: application/json"};
  request.body = writeHeartbeatPayload("healthy", collectTelemetry());
  request.bodyLimit = kErrorBodyLimit;
  Result<HttpResponse> response = client.send(request);
  if (!response) return {PlaneAnswer::NoAnswer, response.error().message()};
  if (response->is2xx()) return {PlaneAnswer::Accepted, response->statusText};
  if (response->code == 401 || response->code == 403) return {PlaneAnswer::Refused, response->statusText};
  return {PlaneAnswer::Other, response->statusText};
}

KeyProbe probeKey(const std::string& path) {
  Result<std::string> text = readFileText(path, kSmallFileLimit);
  if (!text) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {false, "missing"};
    return {false, "cannot be read: " + text.error().message()};
  }
  if (text->find("-----BEGIN ") == std::string::npos) return {false, "not a PEM file"};
  return {true, ""};
}

std::vector<ProgramGroup> probePrograms() {
  std::string phpFpm = "php-fpm" + phpFpmDefaults().version;
  std::vector<std::pair<std::string, std::vector<std::string>>> wanted = {
      {"sites", {"nginx", phpFpm}},
      {"ssh access", {"sshd"}},
      {"certificates", {"certbot"}},
      {"databases", {"mysql", "psql"}},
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

CheckReport runOperatorCheck(const ConfigOutcome& start) {
  const std::string fileName(kAgentEnvironmentFile);
  EnvironmentFileState file;
  std::vector<std::pair<std::string, std::string>> fileValues;
  struct stat st {};
  if (::stat(fileName.c_str(), &st) == 0) {
    file.exists = true;
    file.mode = st.st_mode;
    Result<std::string> text = readFileText(fileName, kSmallFileLimit);
    if (text) {
      fileValues = parseEnvironmentFile(*text);
    } else {
      file.problem = text.error().message();
    }
  } else if (errno != ENOENT) {
    file.exists = true;
    file.problem = std::strerror(errno);
  }
  CheckSettings settings = checkSettings(start, fileValues, fileName);
  PlaneProbe plane = probePlane(settings);
  KeyProbe key = probeKey(settings.releaseKey.value);
  return formatCheckReport(settings, fileName, file, plane, key, probePrograms());
}

}  // namespace qm
