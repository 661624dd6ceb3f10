#include "core/wire_records.h"

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "core/agent_config.h"

namespace qm {

Result<std::optional<AgentTask>> readTaskEnvelope(std::string_view body) {
  Json envelope = QM_TRY(parseFirstJsonValue(body));
  return readTaskFromEnvelope(envelope);
}

Result<std::optional<AgentTask>> readTaskFromEnvelope(const Json& envelope) {
  std::optional<AgentTask> task;
  QM_TRY(JsonFields()
             .custom("task",
                     [&task](const Json& value) -> Status {
                       AgentTask t;
                       QM_TRY(JsonFields()
                                  .text("id", t.id)
                                  .text("serverId", t.serverId)
                                  .text("intentName", t.intentName)
                                  .textList("commands", t.commands)
                                  .integer("riskLevel", t.riskLevel)
                                  .text("status", t.status)
                                  .readFrom(value));
                       task = std::move(t);
                       return {};
                     })
             .readFrom(envelope));
  return task;
}

std::string writeResultPayload(const std::vector<CommandResult>& results) {
  JsonWriter w;
  w.beginObject().key("results").beginArray();
  for (const CommandResult& r : results) {
    w.beginObject()
        .field("command", r.command)
        .field("exitCode", r.exitCode)
        .field("stdout", r.stdoutText)
        .field("stderr", r.stderrText)
        .field("durationMs", r.durationMs)
        .endObject();
  }
  w.endArray().endObject();
  return w.take();
}

std::string writeHeartbeatPayload(std::string_view status, const ServerTelemetry& telemetry) {
  JsonWriter w;
  w.beginObject().field("status", status).field("agentVersion", kAgentVersion).key("telemetry");
  writeTelemetry(w, telemetry);
  w.endObject();
  return w.take();
}

}  // namespace qm
