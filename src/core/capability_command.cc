#include "core/capability_command.h"

#include "base/base64.h"
#include "base/json_writer.h"
#include "base/regex.h"
#include "base/text.h"

namespace qm {

bool safeToken(std::string_view text) {
  static const RE2 pattern("^[a-z0-9_:-]+$");
  return fullMatch(text, pattern);
}

namespace {

// The longest unpadded encoding whose decoded size is within the limit.
constexpr std::size_t maxEncodedLength(std::size_t decoded) {
  return decoded / 3 * 4 + (decoded % 3 == 0 ? 0 : decoded % 3 + 1);
}

bool inUrlAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// True when the decoder would produce more than the payload limit before it
// could stop at a bad character: counted on the text, before anything is
// decoded or allocated.
bool payloadTooLarge(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r') continue;  // skipped by the decoder
    if (!inUrlAlphabet(c)) break;           // the decoder stops here with its own error
    if (++count > maxEncodedLength(kCapabilityPayloadLimit)) return true;
  }
  return false;
}

}  // namespace

Result<CapabilityCommand> parseCapabilityCommand(std::string_view text) {
  // Five fields at single spaces, looked at in place: the payload may be large.
  std::string_view parts[5];
  std::size_t n = 0;
  for (std::size_t from = 0;;) {
    std::size_t space = text.find(' ', from);
    if (n < 5) parts[n] = text.substr(from, space == std::string_view::npos ? space : space - from);
    ++n;
    if (space == std::string_view::npos || n > 5) break;
    from = space + 1;
  }
  if (n != 5 || parts[0] != "quillmere-agent" || parts[1] != "capability" || parts[3] != "--payload") {
    return fail("invalid capability command format");
  }
  if (!safeToken(parts[2])) return fail("invalid capability name");
  if (payloadTooLarge(parts[4])) return fail("capability payload too large");
  std::string document = QM_TRY_CTX(base64UrlDecode(parts[4]), "decode capability payload");
  if (document.size() > kCapabilityPayloadLimit) return fail("capability payload too large");
  Json value = QM_TRY_CTX(parseJsonUniqueKeys(document), "parse capability payload");
  CapabilityPayload payload = QM_TRY_CTX(readCapabilityPayload(value), "parse capability payload");
  return CapabilityCommand{std::string(parts[2]), std::move(payload)};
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
