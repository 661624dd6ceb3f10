// What an unpacked release is: where the application lies in it, which build
// runs by default, which command starts it and which directory nginx serves.
// The release is the site user's to shape, so every look inside goes through
// its confined directory and a link never counts as what it points to.
#pragma once

#include <string>
#include <string_view>

#include "base/confined_dir.h"

namespace qm {

inline constexpr std::string_view kNextStandaloneStart = "node .next/standalone/server.js";
inline constexpr std::string_view kNodeDefaultStart = "npm run start";

// The relative name of the app directory inside the release: "" for the
// release itself, or its one non-hidden top-level directory when it holds no
// package.json or index.html of its own.
std::string detectDeployAppDir(const ConfinedDir& release);

// "npm ci && npm run build --if-present" with a lock file, "npm install && npm
// run build --if-present" without, "" without package.json.
std::string defaultDeployBuildCommand(const ConfinedDir& app);

struct DeployRuntime {
  std::string publicRoot;  // absolute
  std::string startCommand;
};

// appPath is app's absolute path. A Next.js standalone build gets its assets
// copied next to its server first.
DeployRuntime resolveDeployRuntime(const std::string& appPath, const ConfinedDir& app,
                                   std::string_view startCommand);

// "npm run start" or "npm start", whatever the blanks.
bool isDefaultNodeStartCommand(std::string_view command);

// Fresh copies of .next/static and public inside .next/standalone; a step
// that meets a link is skipped.
void ensureNextStandaloneAssets(const ConfinedDir& app);

}  // namespace qm
