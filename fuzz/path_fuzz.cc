// The lexical path rules every file operation starts from: a cleaned path
// holds no "." or ".." element and no empty one, cleaning twice changes
// nothing, and containment agrees with the cleaned forms.
#include <cstdint>
#include <string>

#include "base/path.h"
#include "fuzz_support.h"

namespace {

bool hasDotElement(std::string_view path) {
  std::size_t from = path.starts_with('/') ? 1 : 0;
  while (from <= path.size()) {
    std::size_t end = path.find('/', from);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(from, end - from);
    if (element == "." || element == ".." || (element.empty() && path != "/")) return true;
    from = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string base = in.ConsumeRandomLengthString(256);
  const std::string candidate = in.ConsumeRemainingBytesAsString();

  const std::string clean = qm::cleanPath(candidate);
  FUZZ_CHECK(clean.starts_with('/'));
  FUZZ_CHECK(!hasDotElement(clean));
  FUZZ_CHECK(qm::cleanPath(clean) == clean);

  const std::string any = qm::cleanAnyPath(candidate);
  FUZZ_CHECK(!any.empty() && qm::cleanAnyPath(any) == any);
  FUZZ_CHECK(any.starts_with('/') == candidate.starts_with('/'));
  if (any.starts_with('/')) FUZZ_CHECK(any == clean && !hasDotElement(any));

  const std::string parent = qm::parentDir(clean);
  const std::string name = qm::baseName(clean);
  FUZZ_CHECK(name.find('/') == std::string::npos);
  if (clean != "/") FUZZ_CHECK(qm::cleanPath(parent + "/" + name) == clean);

  if (qm::isWithinPath(base, candidate)) {
    const std::string b = qm::cleanAnyPath(base);
    // Within means equal or below, never beside ("/srv/a" does not hold "/srv/ab").
    FUZZ_CHECK(any == b || b == "/" || b == "." || any.starts_with(b + "/") );
  }
  FUZZ_CHECK(qm::isWithinPath(clean, clean));
  return 0;
}
