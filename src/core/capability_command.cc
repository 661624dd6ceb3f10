#include "core/capability_command.h"

#include <re2/re2.h>

#include "base/base64.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace qm {

bool safeToken(std::string_view text) {
  static const RE2 pattern("^[a-z0-9_:-]+$");
  return RE2::FullMatch(text, pattern);
}

Result<CapabilityCommand> parseCapabilityCommand(std::string_view text) {
  std::vector<std::string> parts = splitOn(text, ' ');
  if (parts.size() != 5 || parts[0] != "quillmere-agent" || parts[1] != "capability" ||
      parts[3] != "--payload") {
    return fail("invalid capability command format");
  }
  if (!safeToken(parts[2])) return fail("invalid capability name");
  std::string document = QM_TRY_CTX(base64UrlDecode(parts[4]), "decode capability payload");
  if (document.size() > kCapabilityPayloadLimit) return fail("capability payload too large");
  Json value = QM_TRY_CTX(parseJson(document), "parse capability payload");
  CapabilityPayload payload = QM_TRY_CTX(readCapabilityPayload(value), "parse capability payload");
  return CapabilityCommand{std::move(parts[2]), std::move(payload)};
}

Result<std::string> runCapability(std::string_view text, const CapabilityTable& table) {
  CapabilityCommand command = QM_TRY(parseCapabilityCommand(text));
  auto handler = table.find(command.name);
  if (handler == table.end()) return fail("unsupported capability: " + command.name);
  return handler->second(std::move(command.payload));
}

Result<std::string> capabilityNoop(std::string_view message, const CapabilityPayload& payload) {
  JsonWriter w;
  w.beginObject().field("message", message).field("record", payload.recordId).field("siteId", payload.siteId);
  w.endObject();
  return w.take();
}

}  // namespace qm
