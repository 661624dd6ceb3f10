#include "host/output_capture.h"

#include <algorithm>

#include "base/text.h"

namespace qm {
namespace {

bool hasNonSpace(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return !isAsciiSpace(static_cast<unsigned char>(c)); });
}

// Appends `more` to `head` up to the limit; reports whether text past the
// limit holds anything but white space.
void appendBounded(std::string& head, std::string_view more, bool& overflow, bool& nonSpaceBeyond) {
  std::size_t room = kOutputLimit - std::min(kOutputLimit, head.size());
  head.append(more.substr(0, room));
  if (more.size() > room) {
    overflow = true;
    if (!nonSpaceBeyond && hasNonSpace(more.substr(room))) nonSpaceBeyond = true;
  }
}

}  // namespace

void OutputCapture::append(std::string_view data) {
  appendBounded(raw_, data, rawOverflow_, nonSpaceAfterRaw_);
  if (!anyNonSpace_) {
    std::size_t i = 0;
    while (i < data.size() && isAsciiSpace(static_cast<unsigned char>(data[i]))) ++i;
    if (i == data.size()) return;
    anyNonSpace_ = true;
    data.remove_prefix(i);
  }
  bool ignored = false;
  appendBounded(trimmed_, data, ignored, nonSpaceAfterTrimmed_);
}

std::string OutputCapture::cut() const {
  if (!rawOverflow_) return raw_;
  return raw_ + std::string(kTruncatedMarker);
}

std::string OutputCapture::joinTrimmedCut(const OutputCapture& out, const OutputCapture& err) {
  // trim(out + "\n" + err): when out is only white space the result is trim(err).
  if (!out.anyNonSpace_) {
    if (!err.anyNonSpace_) return "";
    if (err.nonSpaceAfterTrimmed_) return err.trimmed_ + std::string(kTruncatedMarker);
    return std::string(trimRightSpace(err.trimmed_));
  }
  std::string s = out.trimmed_;
  bool more;
  if (s.size() == kOutputLimit) {
    more = out.nonSpaceAfterTrimmed_ || err.anyNonSpace_;
  } else {
    // All of out's text is here; err follows untrimmed after a line feed.
    s += '\n';
    std::size_t room = kOutputLimit - std::min(kOutputLimit, s.size());
    std::string_view errHead = err.raw_;
    s.append(errHead.substr(0, room));
    more = err.nonSpaceAfterRaw_ || (errHead.size() > room && hasNonSpace(errHead.substr(room)));
    s.resize(std::min(s.size(), kOutputLimit));
  }
  if (more) return s + std::string(kTruncatedMarker);
  return std::string(trimRightSpace(s));
}

}  // namespace qm
