// The version of an installed program, read from what it prints about
// itself. Which form a configuration takes follows what is installed, never
// the name of the release.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "host/runner.h"

namespace qm {

struct ProgramVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  auto operator<=>(const ProgramVersion&) const = default;
};

// The first "N.N" or "N.N.N" in text after marker ("" for anywhere), e.g.
// "nginx version: nginx/1.26.3" after "nginx/", "2.4.1-4 (7d8c0e5759)".
std::optional<ProgramVersion> parseProgramVersion(std::string_view text, std::string_view marker = "");

// Runs program with args (a version flag) and reads its version after
// marker; nothing when it is not installed or says no version.
std::optional<ProgramVersion> installedProgramVersion(std::string_view program, const Args& args,
                                                      std::string_view marker = "");

}  // namespace qm
