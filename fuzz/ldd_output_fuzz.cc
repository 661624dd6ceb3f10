// The ldd output whose library paths are copied into a site jail: every
// path taken is absolute, one word, and named once.
#include <cstdint>
#include <string>

#include "accounts/jail_shell.h"
#include "base/text.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> libraries = qm::linkedLibraries(qm::fuzz::bytes(data, size));
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    const std::string& path = libraries[i];
    FUZZ_CHECK(path.starts_with('/') && path.find('(') == std::string::npos);
    for (unsigned char c : path) FUZZ_CHECK(!qm::isAsciiSpace(c));
    for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(libraries[j] != path);
  }
  return 0;
}
