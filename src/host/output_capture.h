// Bounded capture of one output stream of a child process. Whatever a program
// prints, only a fixed amount is kept: enough to produce exactly the cut text
// that a whole-output capture would give (the first kOutputLimit bytes, then
// the marker), both untrimmed and after trimming white space.
#pragma once

#include <string>
#include <string_view>

namespace qm {

class OutputCapture {
 public:
  void append(std::string_view data);

  // The stream as printed, cut to the output limit with the marker.
  std::string cut() const;

  // Standard output, a line feed and standard error, trimmed as a whole and
  // then cut to the output limit: the runner's joined output.
  static std::string joinTrimmedCut(const OutputCapture& out, const OutputCapture& err);

 private:
  std::string raw_;             // first bytes as printed
  bool rawOverflow_ = false;    // something came after raw_
  bool nonSpaceAfterRaw_ = false;
  bool anyNonSpace_ = false;
  std::string trimmed_;         // first bytes from the first non-space byte on
  bool nonSpaceAfterTrimmed_ = false;
};

}  // namespace qm
