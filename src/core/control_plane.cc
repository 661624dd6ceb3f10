/*
 * Talks to the control plane over HTTP and drives one task from claim to result. pollOnce claims
 * at most one task, runs its commands in order, posts one result per command and, after a
 * successful self-update, restarts the service. postHeartbeat is independent of that path and
 * sends telemetry with a status. The stop request is looked at between steps, so that a stopping
 * agent starts no new command but still reports the task. Results are held only in memory here, so
 * postResults retries before giving them up.
 */
#include "core/control_plane.h"


#include "base/json_reader.h"
#include "base/log.h"
#include "base/text.h"
#include "core/allowed_command.h"
#include "core/command_policy.h"
#include "core/task_record.h"
#include "host/process.h"
#include "host/service_notify.h"
#include "host/stop_request.h"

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
  // Neither the claim nor the result post sets this; a heartbeat lost to a stop costs no task and
  // no result.
  request.abortOnStop = true;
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
  // 204 means that no task is waiting: the result is an empty optional, which callers must keep
  // apart from an error.
  if (response.code == 204) return std::optional<AgentTask>();
  if (response.code != 200) return fail(statusError("task poll", response));
  // A cut body is refused before parsing, because its JSON may be incomplete.
  if (response.cut) {
    return fail("task poll returned a body larger than " + std::to_string(kTaskBodyLimit) + " bytes");
  }
  Json envelope = QM_TRY(parseFirstJsonValue(response.body));
  std::string().swap(response.body);  // the parsed tree holds what is needed
  return readTaskFromEnvelope(envelope);
}

// The id becomes one path segment, percent-encoded where needed: "a/b" gives "a%2Fb", since '/' is
// 0x2F, and ".." gives "%2E%2E", while the dot in "a.b" stays.
std::string resultPath(std::string_view taskId) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string path = "/api/agent/tasks/";
  // A segment of only dots would be read as "." or ".." and folded away.
  bool onlyDots = !taskId.empty() && taskId.find_first_not_of('.') == std::string_view::npos;
  for (char ch : taskId) {
    // A plain char may be negative from 0x80 up, and the shift below would then index before kHex.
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
  // A malformed URL would fail the same way on each attempt, so it is refused before the retries
  // and their pauses.
  QM_TRY(validateUrl(request.url));

  Error last;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    Result<HttpResponse> response = client.send(request);
    if (!response) {
      last = response.error();
    } else if (response->is2xx() ||
               (response->code == 400 && contains(response->body, "already finished"))) {
      // A 400 that says "already finished" counts as delivered: an earlier attempt may have
      // arrived although its answer was lost.
      return {};
    } else {
      last = statusError("result post", *response);
    }
    watchdogProgress();
    // A stopping agent has seconds left before systemd ends it: no pauses.
    if (stopRequested() && attempt >= 2) break;
    // The pauses are 3, 6, 9 and 12 seconds, 30 in all; a fifth failure goes straight to the
    // error.
    if (attempt < 5) pauseWithWatchdog(std::chrono::seconds(3 * attempt));
  }
  return fail(last);
}

Status pollOnce(HttpClient& client, const AgentConfig& config, const CapabilityTable& capabilities,
                TaskSummary* summary) {
  // A stop asked for before the claim leaves the task with the control plane.
  if (stopRequested()) return {};
  std::optional<AgentTask> task = QM_TRY(claimTask(client, config));
  if (!task) return {};
  logLine(LogLevel::Info, "claimed task " + task->id + " intent=" + task->intentName +
          " commands=" + std::to_string(task->commands.size()));

  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  const std::size_t count = task->commands.size();
  std::vector<CommandResult> results;
  std::vector<CommandFate> fates;
  results.reserve(count);
  fates.reserve(count);
  for (std::string& command : task->commands) {
    CommandFate fate = CommandFate::Ran;
    if (stopRequested()) {
      // The command that ran when the stop came may finish; no other starts.
      results.push_back(notRunResult(std::move(command)));
      fate = CommandFate::NotRun;
    } else {
      (void)takeInterruptedByStop();
      CommandRunningScope running;
      // The result takes the text over: a large command is held once.
      results.push_back(runAllowedCommand(std::move(command), config, capabilities));
      // The flag was cleared before the run, so a true here belongs to this command and not to an
      // earlier one.
      if (takeInterruptedByStop()) {
        markInterrupted(results.back());
        fate = CommandFate::Interrupted;
      }
    }
    fates.push_back(fate);
    // The result was pushed already, so results.size() is this command's number counted from 1.
    CommandLine line = commandLogLine(task->id, results.size(), count, results.back(), fate);
    logLine(line.level, line.text);
    watchdogProgress();
  }
  std::string outcome = "done in " +
                        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()) +
                        " ms: " + taskOutcome(results, fates);
  // Posted even when a stop kept commands from running, so the control plane gets one entry for
  // each command.
  Status posted = postResults(client, config, task->id, results);
  if (!posted) {
    logLine(LogLevel::Error, "task " + task->id + " " + outcome + "; results lost: " + posted.error().message());
    if (summary != nullptr) *summary = {task->id, outcome + "; results lost"};
    return fail(std::move(posted).error());
  }
  logLine(LogLevel::Info, "task " + task->id + " " + outcome + "; results posted");
  if (summary != nullptr) *summary = {task->id, outcome + "; results posted"};

  // systemd is stopping the agent already; a restart now would fight it.
  if (stopRequested()) return {};
  // The restart comes after the post because it ends this process, and results not yet posted
  // would be lost with it. One restart is enough, however many self-updates succeeded. A failure
  // to start it is only logged, since the task has been reported by then.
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
