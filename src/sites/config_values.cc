/*
 * Decides whether a path, a domain or another value may go into a server configuration file, as
 * plain tests and as Status forms that turn a refusal into a message.
 */
#include "sites/config_values.h"

#include <string>

#include "base/quoted_text.h"
#include "core/site_identity.h"

namespace qm {

bool isPlainConfigPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  for (char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '/' || c == '@' || c == '+' || c == '-';
    if (!plain) return false;
  }
  return true;
}

bool isCanonicalDomain(std::string_view text) {
  // Text that normalizeDomain accepts but would change is refused too, so a caller can go on using
  // the text exactly as it was given.
  Result<std::string> d = normalizeDomain(text);
  return d && *d == text;
}

Status checkConfigPath(std::string_view what, std::string_view path) {
  if (isPlainConfigPath(path)) return {};
  return fail("invalid " + std::string(what) + ": " + std::string(path));
}

Status checkCanonicalDomain(std::string_view text) {
  if (isCanonicalDomain(text)) return {};
  return fail("invalid domain: " + std::string(text));
}

Status checkConfigValues(std::string_view file, std::initializer_list<std::string_view> values) {
  for (std::string_view value : values) {
    for (char c : value) {
      // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as below 0x20;
      // the cast lets them pass.
      unsigned char u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7f) {
        return fail(std::string(file) + ": value holds a control character: " + quotedText(value));
      }
    }
  }
  return {};
}

}  // namespace qm
