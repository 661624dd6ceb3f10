#include "deploy/app_detection.h"

#include <sys/stat.h>

#include <vector>

#include "base/path.h"
#include "base/shell_quote.h"
#include "base/text.h"
#include "host/file_reads.h"
#include "host/tree_copy.h"

namespace qm {
namespace {

// Anything of that name, a link included; a look that fails counts as nothing.
bool present(const ConfinedDir& dir, std::string_view rel) {
  Result<bool> there = dir.exists(rel);
  return there && *there;
}

// A regular file reached without passing or being a link.
bool regularFile(const ConfinedDir& dir, std::string_view rel) {
  Result<std::optional<struct stat>> st = dir.lstat(rel);
  return st && st->has_value() && S_ISREG((*st)->st_mode);
}

std::string absoluteIn(const std::string& appPath, const std::string& rel) {
  return rel.empty() ? cleanAnyPath(appPath) : cleanAnyPath(appPath + "/" + rel);
}

// The first of rels that is a real directory in app, else app itself.
std::string firstDirOrApp(const std::string& appPath, const ConfinedDir& app, const std::vector<std::string>& rels) {
  return absoluteIn(appPath, firstExistingDirIn(app, rels));
}

// Replaces standalone/<rel> with a fresh copy of app's <rel>; gives up at
// the first failure, such as a link on the way.
void refreshStandaloneCopy(const ConfinedDir& app, const std::string& rel) {
  if (firstExistingDirIn(app, {rel}).empty()) return;
  Result<ConfinedDir> source = app.openDir(rel);
  if (!source) return;
  std::string target = ".next/standalone/" + rel;
  if (!app.removeTree(target)) return;
  (void)copyTree(*source, app, target);
}

}  // namespace

std::string detectDeployAppDir(const ConfinedDir& release) {
  if (present(release, "package.json") || present(release, "index.html")) return "";
  Result<std::vector<ConfinedDir::Entry>> entries = release.list("");
  if (!entries) return "";
  std::string only;
  int count = 0;
  for (const ConfinedDir::Entry& entry : *entries) {
    if (entry.type != S_IFDIR || entry.name.starts_with('.')) continue;
    only = entry.name;
    ++count;
  }
  return count == 1 ? only : "";
}

std::string defaultDeployBuildCommand(const ConfinedDir& app) {
  if (!present(app, "package.json")) return "";
  if (!present(app, "package-lock.json")) return "npm install && npm run build --if-present";
  return "npm ci && npm run build --if-present";
}

bool isDefaultNodeStartCommand(std::string_view command) {
  std::string joined = join(fields(command), " ");
  return joined == "npm run start" || joined == "npm start";
}

void ensureNextStandaloneAssets(const ConfinedDir& app) {
  refreshStandaloneCopy(app, ".next/static");
  refreshStandaloneCopy(app, "public");
}

DeployRuntime resolveDeployRuntime(const std::string& appPath, const ConfinedDir& app, std::string_view startCommand) {
  std::string command(trimSpace(startCommand));
  if (regularFile(app, ".next/standalone/server.js") && (command.empty() || isDefaultNodeStartCommand(command))) {
    ensureNextStandaloneAssets(app);
    return {firstDirOrApp(appPath, app, {".next/standalone/public", "public"}), std::string(kNextStandaloneStart)};
  }
  if (!command.empty()) return {firstDirOrApp(appPath, app, {"public", "out"}), command};
  if (present(app, "package.json")) {
    return {firstDirOrApp(appPath, app, {"public", "out"}), std::string(kNodeDefaultStart)};
  }
  std::string served = firstDirOrApp(appPath, app, {"dist", "build", "out", "public"});
  return {served, "python3 -m http.server ${PORT:-3000} --bind 127.0.0.1 --directory " + shellQuote(served)};
}

}  // namespace qm
