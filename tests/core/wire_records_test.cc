/*
 * Pins the JSON that the agent reads for a task and writes for results and heartbeats. Outputs are
 * compared as whole strings, so key order, escaping and zero values are part of the check.
 */
#include "core/wire_records.h"

#include "core/agent_version.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(WireRecords, TaskEnvelopeVariants) {
  // Having no task is a success with an empty optional, not an error. Text after the first JSON
  // value is ignored.
  for (const char* none : {"{}", R"({"task":null})", "null", R"({"other":1} trailing)"}) {
    auto r = readTaskEnvelope(none);
    ASSERT_TRUE(r) << none;
    EXPECT_FALSE(r->has_value()) << none;
  }
  // The upper-case key still matches, and the unknown field "x" is skipped.
  auto r = readTaskEnvelope(
      R"({"TASK":{"id":"t 1","serverId":"s","intentName":"i","commands":["uptime","df -h"],"riskLevel":2,"status":"claimed","x":1}} {"ignored":true})");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->id, "t 1");
  EXPECT_EQ((*r)->intentName, "i");
  EXPECT_EQ((*r)->commands, (std::vector<std::string>{"uptime", "df -h"}));
  EXPECT_EQ((*r)->riskLevel, 2);

  auto noCommands = readTaskEnvelope(R"({"task":{"id":"t","commands":null}})");
  ASSERT_TRUE(noCommands && noCommands->has_value());
  EXPECT_TRUE((*noCommands)->commands.empty());
}

TEST(WireRecords, TaskEnvelopeErrors) {
  // Blank input is an error, unlike "{}". Wrong types are refused rather than converted, so 1.5 is
  // no riskLevel.
  for (const char* bad : {"", "   ", R"({"task":{"commands":"uptime"}})", R"({"task":{"commands":[1]}})",
                          R"({"task":{"id":7}})", R"({"task":{"riskLevel":1.5}})", R"({"task":[]})", "{"}) {
    EXPECT_FALSE(readTaskEnvelope(bad)) << bad;
  }
}

TEST(WireRecords, ResultPayloadKeysAndEmptyList) {
  EXPECT_EQ(writeResultPayload({}), R"({"results":[]})");
  CommandResult r{"uptime", -1, "out\n", "<err>", 1234};
  EXPECT_EQ(writeResultPayload({r}),
            R"({"results":[{"command":"uptime","exitCode":-1,"stdout":"out\n","stderr":"\u003cerr\u003e","durationMs":1234}]})");
}

TEST(WireRecords, HeartbeatPayload) {
  ServerTelemetry t;
  t.publicIp = "203.0.113.7";
  t.cpuPercent = 12.5;
  t.mailQueue = 3;
  // Telemetry fields left unset are still written, as 0 or false.
  EXPECT_EQ(writeHeartbeatPayload("healthy", t),
            R"({"status":"healthy","agentVersion":")" + std::string(kAgentVersion) +
                R"(","telemetry":{"publicIp":"203.0.113.7","cpuPercent":12.5,"ramPercent":0,"storagePercent":0,"loadAverage":0,"mailQueue":3,"pendingUpdates":0,"rebootRequired":false}})");
}

}  // namespace
}  // namespace qm
