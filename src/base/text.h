// Small text helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Output limit of captured command output and the marker put after a cut.
inline constexpr std::size_t kOutputLimit = 131072;
inline constexpr std::string_view kTruncatedMarker = "\n[TRUNCATED]";

inline bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view s);
std::string_view trimLeftSpace(std::string_view s);
std::string_view trimRightSpace(std::string_view s);
std::string toLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
// Splits at every occurrence of sep; empty fields are kept.
std::vector<std::string> splitOn(std::string_view s, char sep);
// Splits at runs of white space; no empty fields.
std::vector<std::string> fields(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool contains(std::string_view s, std::string_view needle);
// Every occurrence of from (non-empty) replaced by to, left to right.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// First kOutputLimit bytes plus the marker when longer; otherwise unchanged.
std::string cutOutput(std::string_view s);

}  // namespace qm
