/*
 * Fills the slots in a single pass over the text, so a "{}" inside a value is copied as it is and
 * not taken for a slot.
 */
#include "sites/text_template.h"

namespace qm {

std::string fillTemplate(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  std::size_t from = 0;
  for (std::size_t at; (at = text.find("{}", from)) != std::string_view::npos;) {
    out.append(text.substr(from, at - from));
    if (next != values.end()) out.append(*next++);
    from = at + 2;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace qm
