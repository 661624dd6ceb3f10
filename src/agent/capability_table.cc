#include "agent/capability_table.h"

#include "databases/create_database.h"

namespace qm {
namespace {

CapabilityHandler noop(std::string message) {
  return [message = std::move(message)](CapabilityPayload p) { return capabilityNoop(message, p); };
}

}  // namespace

const CapabilityTable& capabilityTable() {
  static const CapabilityTable table = {
      {"create_database", capabilityCreateDatabase},
      {"add_dns_record", noop("DNS record accepted by control plane; external DNS providers apply records "
                              "outside the server agent.")},
      {"delete_dns_record", noop("DNS record deletion accepted by control plane; external DNS providers "
                                 "apply records outside the server agent.")},
  };
  return table;
}

}  // namespace qm
