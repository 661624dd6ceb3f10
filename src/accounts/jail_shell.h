// The small shell environment inside a site jail: its directories, a fixed
// set of host programs with the shared libraries ldd names for them, and the
// device nodes a shell needs. Programs missing on the host are skipped.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/confined_dir.h"
#include "base/error.h"

namespace qm {

// Created in this order inside the jail root.
const std::vector<std::string>& jailDirectories();
// Host programs copied when present, in this order.
const std::vector<std::string>& jailPrograms();

struct JailDevice {
  std::string_view path;  // relative to the jail root
  int major;
  int minor;
};
const std::vector<JailDevice>& jailDevices();

// Absolute library paths in ldd's output, each once, in order of appearance.
std::vector<std::string> linkedLibraries(std::string_view lddOutput);

// A source that is not on the host is not a failure of the copy; callers
// decide whether it matters.
enum class JailCopy { copied, missing };

// One file to the same path inside the jail; a link on the host is copied as
// the file it points to. Sources with an execute bit stay executable.
Result<JailCopy> copyFileIntoJail(const ConfinedDir& jail, const std::string& source, mode_t mode);
// A program and the libraries ldd lists for it.
Result<JailCopy> copyBinaryIntoJail(const ConfinedDir& jail, const std::string& program);

Status ensureSiteShellEnvironment(const std::string& jailRoot);
Status ensureSiteShellEnvironment(const std::string& jailRoot, const std::vector<std::string>& programs);

}  // namespace qm
