#include "core/control_plane.h"


#include "base/json_reader.h"
#include "base/log.h"
#include "base/text.h"
#include "core/allowed_command.h"
#include "core/command_policy.h"
#include "host/process.h"
#include "host/service_notify.h"

namespace qm {
namespace {

std::string authorization(const AgentConfig& config) { return "Authorization: Bearer " + config.token; }

std::string errorBody(const HttpResponse& response) {
  std::string_view body = response.body;
  return std::string(trimSpace(body.substr(0, kErrorBodyLimit)));
}

Error statusError(std::string_view what, const HttpResponse& response) {
  return Error(std::string(what) + " returned " + response.statusText + ": " + errorBody(response));
}

}  // namespace

Status postHeartbeat(HttpClient& client, const AgentConfig& config, std::string_view status) {
  ServerTelemetry telemetry = collectTelemetry();
  HttpRequest request;
  request.method = "POST";
  request.url = config.baseUrl + "/api/agent/heartbeat";
  request.headers = {authorization(config), "Content-Type: application/json"};
  request.body = writeHeartbeatPayload(status, telemetry);
  request.bodyLimit = kErrorBodyLimit;
  HttpResponse response = QM_TRY(client.send(request));
  if (!response.is2xx()) return fail(statusError("heartbeat", response));
  return {};
}

Result<std::optional<AgentTask>> claimTask(HttpClient& client, const AgentConfig& config) {
  HttpRequest request;
  request.url = config.baseUrl + "/api/agent/tasks";
  request.headers = {authorization(config)};
  request.bodyLimit = kTaskBodyLimit;
  HttpResponse response = QM_TRY(client.send(request));
  if (response.code == 204) return std::optional<AgentTask>();
  if (response.code != 200) return fail(statusError("task poll", response));
  if (response.cut) {
    return fail("task poll returned a body larger than " + std::to_string(kTaskBodyLimit) + " bytes");
  }
  Json envelope = QM_TRY(parseFirstJsonValue(response.body));
  std::string().swap(response.body);  // the parsed tree holds what is needed
  return readTaskFromEnvelope(envelope);
}

std::string resultPath(std::string_view taskId) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string path = "/api/agent/tasks/";
  // A segment of only dots would be read as "." or ".." and folded away.
  bool onlyDots = !taskId.empty() && taskId.find_first_not_of('.') == std::string_view::npos;
  for (char ch : taskId) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '~' || (c == '.' && !onlyDots);
    if (unreserved) {
      path += ch;
    } else {
      path += '%';
      path += kHex[c >> 4];
      path += kHex[c & 0xf];
    }
  }
  return path + "/result";
}

Status postResults(HttpClient& client, const AgentConfig& config, const std::string& taskId,
                   const std::vector<CommandResult>& results) {
  HttpRequest request;
  request.method = "POST";
  request.url = config.baseUrl + resultPath(taskId);
  request.headers = {authorization(config), "Content-Type: application/json"};
  request.body = writeResultPayload(results);  // the same bytes on every attempt
  request.bodyLimit = kErrorBodyLimit;
  QM_TRY(validateUrl(request.url));

  Error last;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    Result<HttpResponse> response = client.send(request);
    if (!response) {
      last = response.error();
    } else if (response->is2xx() ||
               (response->code == 400 && contains(response->body, "already finished"))) {
      return {};
    } else {
      last = statusError("result post", *response);
    }
    watchdogProgress();
    if (attempt < 5) pauseWithWatchdog(std::chrono::seconds(3 * attempt));
  }
  return fail(last);
}

Status pollOnce(HttpClient& client, const AgentConfig& config, const CapabilityTable& capabilities) {
  std::optional<AgentTask> task = QM_TRY(claimTask(client, config));
  if (!task) return {};
  logLine(LogLevel::Info, "claimed task " + task->id + " intent=" + task->intentName +
          " commands=" + std::to_string(task->commands.size()));

  std::vector<CommandResult> results;
  results.reserve(task->commands.size());
  for (std::string& command : task->commands) {
    // The result takes the text over: a large command is held once.
    results.push_back(runAllowedCommand(std::move(command), config, capabilities));
    watchdogProgress();
  }
  QM_TRY(postResults(client, config, task->id, results));

  for (const CommandResult& r : results) {
    if (r.command == kSelfUpdateCommand && r.exitCode == 0) {
      if (Status s = startDetached("systemctl", {"restart", "quillmere-agent"}); !s) {
        logLine(LogLevel::Error, "agent restart after self-update failed: " + s.error().message());
      }
      break;
    }
  }
  return {};
}

}  // namespace qm
