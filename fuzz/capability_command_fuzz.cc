// A command line of a task as the policy and the capability parser see it.
// Only the two DNS record capabilities, which change nothing on the host,
// are dispatched; every other name stops at the table lookup.
#include <cstdint>
#include <string>

#include "agent/capability_table.h"
#include "base/json_reader.h"
#include "core/capability_command.h"
#include "core/command_policy.h"
#include "fuzz_support.h"

namespace {

const qm::CapabilityTable& dnsRecordTable() {
  static const qm::CapabilityTable table = [] {
    const qm::CapabilityTable& all = qm::capabilityTable();
    qm::CapabilityTable only;
    for (const char* name : {"add_dns_record", "delete_dns_record"}) only.emplace(name, all.find(name)->second);
    return only;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view command = qm::fuzz::bytes(data, size);

  qm::Status valid = qm::validateCommand(command);
  auto parsed = qm::parseCapabilityCommand(command);
  if (command.starts_with(qm::kCapabilityPrefix)) {
    FUZZ_CHECK(valid.has_value() == parsed.has_value());
  } else if (valid) {
    // An allowlisted text never carries a dangerous pattern.
    FUZZ_CHECK(qm::checkDangerousPatterns(command).has_value());
  }
  if (parsed) FUZZ_CHECK(qm::safeToken(parsed->name));

  auto ran = qm::runCapability(command, dnsRecordTable());
  if (ran) {
    FUZZ_CHECK(parsed && dnsRecordTable().contains(parsed->name));
    auto answer = qm::parseJson(*ran);
    FUZZ_CHECK(answer && (*answer)["record"].get<std::string>() == parsed->payload.recordId);
  }
  return 0;
}
