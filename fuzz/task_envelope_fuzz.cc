// The task-poll body from the control plane, and the result payload the
// agent posts back for the commands it claimed.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "core/wire_records.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = qm::fuzz::bytes(data, size);
  auto task = qm::readTaskEnvelope(body);
  if (!task || !*task) return 0;

  // Commands come back verbatim; output bytes of any kind still make valid JSON.
  std::vector<qm::CommandResult> results;
  for (const std::string& command : (*task)->commands) {
    results.push_back({.command = command, .exitCode = 1, .stdoutText = std::string(body), .stderrText = command});
  }
  auto parsed = qm::parseJson(qm::writeResultPayload(results));
  FUZZ_CHECK(parsed.has_value());
  const qm::Json& list = (*parsed)["results"];
  FUZZ_CHECK(list.size() == results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    FUZZ_CHECK(list[i]["command"].get<std::string>() == results[i].command);
  }
  return 0;
}
