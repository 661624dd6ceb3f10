// Capability commands: "quillmere-agent capability NAME --payload B64", where
// B64 is a JSON document in unpadded URL-safe base64. Parsing checks the
// format, the name and the payload; dispatch finds the handler by name.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/capability_payload.h"

namespace qm {

inline constexpr std::string_view kCapabilityPrefix = "quillmere-agent capability ";
inline constexpr std::size_t kCapabilityPayloadLimit = 65536;

struct CapabilityCommand {
  std::string name;
  CapabilityPayload payload;
};

// A handler gets its own copy of the payload.
using CapabilityHandler = std::function<Result<std::string>(CapabilityPayload)>;
using CapabilityTable = std::map<std::string, CapabilityHandler, std::less<>>;

bool safeToken(std::string_view text);
Result<CapabilityCommand> parseCapabilityCommand(std::string_view text);
Result<std::string> runCapability(std::string_view text, const CapabilityTable& table);

// The answer of capabilities that only acknowledge: {"message","record","siteId"}.
Result<std::string> capabilityNoop(std::string_view message, const CapabilityPayload& payload);

}  // namespace qm
