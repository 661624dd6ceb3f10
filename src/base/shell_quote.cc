/*
 * Wraps text in single quotes, leaving them briefly for each quote inside it.
 */
#include "base/shell_quote.h"

namespace qm {

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace qm
