// Rules a deployment payload must meet before anything on disk changes:
// where the archive may lie, what a start command may look like, what an
// app directory may be called, and the release id.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

// The archive path cleaned, when it lies inside one of the deployment
// upload directories.
Result<std::string> validateDeploymentArchivePath(std::string_view path);

// A start command runs in the foreground under systemd, on one line.
Status validateDeployStartCommand(std::string_view command);

// ASCII letters, digits, ".", "_" and "-" only (and not "." or ".."): the
// app directory's path goes into the service file and the nginx file.
bool isSafeAppDirName(std::string_view name);

// Safe file part of the deployment id, or "deploy-<unix seconds>".
std::string deploymentReleaseId(std::string_view deploymentId, std::time_t now);

}  // namespace qm
