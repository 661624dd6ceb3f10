/*
 * Turns any bytes into one quoted line by taking one UTF-8 sequence at a time. quotedText asks
 * decodeRune for the next rune and its width, removes those bytes, and copies or escapes them. An
 * invalid start uses up one byte, so every turn of the loop makes progress.
 */
#include "base/quoted_text.h"

#include <algorithm>
#include <iterator>

namespace qm {
namespace {

struct RuneRange {
  char32_t first;
  char32_t last;
};

// The binary search in isPrintableRune relies on these ranges being in ascending order and not
// overlapping.
constexpr RuneRange kPrintable[] = {
#include "base/printable_runes.inc"
};

constexpr char kHex[] = "0123456789abcdef";

struct Decoded {
  char32_t rune;
  std::size_t width;  // 0: s[0] does not start a valid sequence
};

// One UTF-8 sequence at the start of s: shortest form only, no surrogates,
// nothing above U+10FFFF.
Decoded decodeRune(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads s[0] unconditionally, so the text must not be empty; the loop in quotedText ensures
  // that.
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t width;
  char32_t rune;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, rune = b0 & 0x0F;
    // The narrowed second byte rules out overlong forms after 0xE0 and 0xF0, surrogates after
    // 0xED, and values above U+10FFFF after 0xF4.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  // Rejects a sequence cut off by the end of the text and keeps byte(i) in range below.
  if (s.size() < width) return {0, 0};
  for (std::size_t i = 1; i < width; ++i) {
    unsigned char b = byte(i);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {0, 0};
    // Each following byte adds six bits: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, width};
}

void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

bool isPrintableRune(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  // Finds the first range that starts after rune, so only the range before it can hold rune.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), rune,
                             [](char32_t r, const RuneRange& range) { return r < range.first; });
  return it != std::begin(kPrintable) && rune <= std::prev(it)->last;
}

std::string quotedText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  while (!text.empty()) {
    Decoded d = decodeRune(text);
    if (d.width == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      // Only one byte is dropped, as the next may start a valid sequence: 0xC3 followed by "A"
      // gives \xc3A.
      text.remove_prefix(1);
      continue;
    }
    std::string_view bytes = text.substr(0, d.width);
    text.remove_prefix(d.width);
    char32_t r = d.rune;
    // Both characters are printable, so they must be caught before the printable test copies them
    // unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrintableRune(r)) {
      out += bytes;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      appendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace qm
