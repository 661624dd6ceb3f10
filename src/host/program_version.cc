/*
 * Turns the text a program prints about itself into a three-part version. The lookup first checks
 * that the program resolves, then runs it with a ten-second limit and hands the output to the
 * parser. The parser tries each run of digits after the marker until one reads as a dotted pair.
 */
#include "host/program_version.h"

#include <chrono>

namespace qm {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A number of at most six digits at text[at], moving at past it.
std::optional<int> numberAt(std::string_view text, std::size_t& at) {
  std::size_t begin = at;
  int value = 0;
  while (at < text.size() && isDigit(text[at])) {
    // A seventh digit rejects the whole number, so value stays at or below 999999 and cannot
    // overflow.
    if (at - begin == 6) return std::nullopt;
    value = value * 10 + (text[at] - '0');
    ++at;
  }
  if (at == begin) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ProgramVersion> parseProgramVersion(std::string_view text, std::string_view marker) {
  std::size_t from = 0;
  if (!marker.empty()) {
    from = text.find(marker);
    if (from == std::string_view::npos) return std::nullopt;
    from += marker.size();
  }
  for (std::size_t at = from; at < text.size(); ++at) {
    // Starts only at the head of a digit run; otherwise "1234567.8", rejected as too long, would
    // be retried as "234567.8".
    if (!isDigit(text[at]) || (at > from && isDigit(text[at - 1]))) continue;
    std::size_t next = at;
    std::optional<int> major = numberAt(text, next);
    if (!major || next >= text.size() || text[next] != '.') continue;
    ++next;
    std::optional<int> minor = numberAt(text, next);
    if (!minor) continue;
    ProgramVersion version{*major, *minor, 0};
    if (next < text.size() && text[next] == '.') {
      std::size_t after = next + 1;
      // In "2.4.x" no digits follow the second dot, so patch stays 0.
      if (std::optional<int> patch = numberAt(text, after)) version.patch = *patch;
    }
    return version;
  }
  return std::nullopt;
}

std::optional<ProgramVersion> installedProgramVersion(std::string_view program, const Args& args,
                                                      std::string_view marker) {
  if (!binaryExists(program)) return std::nullopt;
  RunOutput run = runCommand(std::chrono::seconds(10), program, args);
  if (!run.ok()) return std::nullopt;
  return parseProgramVersion(run.output, marker);
}

}  // namespace qm
