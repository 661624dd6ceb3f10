// The systemd unit that runs a site's managed runtime: its name, the command
// it starts for each runtime, and the unit file text. Deployments write their
// own unit under the same name, and the last writer wins.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

inline constexpr std::string_view kSystemdUnitDir = "/etc/systemd/system";

// "quillmere-site-" + safe file part of the domain + ".service".
std::string managedRuntimeUnitName(std::string_view domain);
std::string managedRuntimeUnitPath(std::string_view domain);

// The ExecStart command for a normal runtime. A runtime whose program is not
// on the search path (and the reverse proxy) runs the python3 static file
// server on the port instead. Never fails.
Result<std::string> managedRuntimeCommand(std::string_view domain, std::string_view normalRuntime,
                                          std::string_view siteRoot, std::string_view publicDir, int port);

struct ManagedUnitSettings {
  std::string domain;
  std::string user;
  std::string siteRoot;
  std::string publicDir;
  int port = 0;
  std::string command;
};

// The unit file, line for line.
std::string managedRuntimeUnitText(const ManagedUnitSettings& settings);

}  // namespace qm
