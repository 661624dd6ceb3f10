#include "core/self_update_setting.h"

#include <string>

#include "base/text.h"

namespace qm {

bool selfUpdateEnabledSetting(std::string_view value) {
  std::string word(trimSpace(value));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(word == "off" || word == "false" || word == "0" || word == "no");
}

}  // namespace qm
