// A deployed release runs as the site's own systemd service, under the run
// user, through a login shell so the user's profile applies, with the
// release's environment file read by systemd as root.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

inline constexpr std::string_view kDeployEnvFileName = ".env.production";
// Where the copy that systemd reads lives: a tree only root can write, so a
// site user cannot swap it for a link to another site's secrets.
inline constexpr std::string_view kDeployEnvStoreDir = "/var/lib/quillmere/deploy-env";

// NAME='value' lines sorted by name; names outside [A-Z_][A-Z0-9_]* dropped;
// PORT, HOSTNAME and NODE_ENV always set by the agent.
std::string deploymentEnvText(const std::map<std::string, std::string>& env, int port);

// "<store>/<safe domain>/<release id>.env" for an app directory inside the
// site's deployments directory.
std::string deploymentEnvStorePath(std::string_view domain, const std::string& appDir);

// Written root-owned 0600 beneath the app directory (never through a link)
// and to the store, from where the service reads it.
Status writeDeploymentEnv(std::string_view domain, const std::string& appDir,
                          const std::map<std::string, std::string>& env, int port);

// A release deployed before the copies existed has none: it is made from the
// release's own file, when that is a regular file with one link, reached
// without following any. Nothing happens when the copy exists or the release
// has no such file.
Status ensureDeploymentEnvCopy(std::string_view domain, const std::string& appDir);

struct DeployServiceSettings {
  std::string domain;
  std::string appDir;
  std::string publicRoot;
  int port = 0;
  std::string startCommand;
  std::string runUser;
};

std::string deployServiceText(const DeployServiceSettings& settings);

// Writes the unit, reloads systemd, enables and restarts the service.
Status writeSiteDeployService(const DeployServiceSettings& settings);

}  // namespace qm
