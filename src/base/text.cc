/*
 * Provides byte-wise text helpers that change case for ASCII letters only and consult no locale.
 * The trim functions return views into the caller's text, which must outlive them; splitting,
 * joining and replacing build new strings.
 */
#include "base/text.h"

namespace qm {

std::string_view trimLeftSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isAsciiSpace(static_cast<unsigned char>(s[i]))) ++i;
  // For text that is all white space, i equals the size and the result is an empty view.
  return s.substr(i);
}

std::string_view trimRightSpace(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && isAsciiSpace(static_cast<unsigned char>(s[n - 1]))) --n;
  return s.substr(0, n);
}

std::string_view trimSpace(std::string_view s) { return trimRightSpace(trimLeftSpace(s)); }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes a length, and equal sizes keep b[i] in range.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> splitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The part after the last separator is added even when empty: "a," gives "a" and "", and
      // empty text gives one empty field.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isAsciiSpace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !isAsciiSpace(static_cast<unsigned char>(s[i]))) ++i;
    // After trailing white space i equals start, and nothing is added.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

std::string cutOutput(std::string_view s) {
  if (s.size() <= kOutputLimit) return std::string(s);
  std::string out(s.substr(0, kOutputLimit));
  // The marker comes on top of the limit, so a cut result is 131072 + 12 bytes long.
  out += kTruncatedMarker;
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would match at pos without advancing it, and the loop would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t pos = 0;
  // The search goes on behind the hit in the source, so inserted text is not searched again: "aaa"
  // with "aa" replaced by "b" gives "ba".
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos)).append(to);
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace qm
