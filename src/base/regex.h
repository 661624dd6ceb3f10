// Regular expressions are RE2's. Every call goes through here, so that one
// place turns a std::string_view into the string type RE2 takes: RE2's own
// StringPiece on Debian 12, Abseil's string_view on Debian 13, which Debian
// builds as a type of its own that std::string_view does not convert to.
#pragma once

#include <re2/re2.h>
#include <re2/stringpiece.h>

#include <string>
#include <string_view>

namespace qm {

inline re2::StringPiece regexText(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

// The whole text matches.
inline bool fullMatch(std::string_view text, const RE2& pattern) {
  return RE2::FullMatch(regexText(text), pattern);
}

// Some part of the text matches.
inline bool partialMatch(std::string_view text, const RE2& pattern) {
  return RE2::PartialMatch(regexText(text), pattern);
}

// Replaces every match in text by rewrite (\1 and so on for groups); returns
// how many were replaced.
inline int replaceMatches(std::string& text, const RE2& pattern, std::string_view rewrite) {
  return RE2::GlobalReplace(&text, pattern, regexText(rewrite));
}

// Finds the next match in rest, stores its groups in captures (as RE2 parses
// them), and moves rest past the match.
template <typename... Captures>
bool findAndConsume(std::string_view& rest, const RE2& pattern, Captures*... captures) {
  re2::StringPiece piece = regexText(rest);
  const bool found = RE2::FindAndConsume(&piece, pattern, captures...);
  rest = std::string_view(piece.data(), piece.size());
  return found;
}

}  // namespace qm
