// The operator's switch for the self-update command: QUILLMERE_SELF_UPDATE
// in the service's environment file. Read by the agent that obeys it and by
// -check that reports it, so both read one value the same way.
#pragma once

#include <string_view>

namespace qm {

inline constexpr std::string_view kSelfUpdateSetting = "QUILLMERE_SELF_UPDATE";

// "off", "false", "0" or "no" (letter case and surrounding blanks aside)
// turn self-update off; anything else, an unset or empty value included,
// leaves it on.
bool selfUpdateEnabledSetting(std::string_view value);

}  // namespace qm
