// The deploy log of a release: timestamped records appended to
// <app directory>/deploy.log. The app directory belongs to the site user, so
// the log is opened beneath it without following links or waiting; a log
// that cannot be opened that way, or is not a regular file, is skipped, never
// a reason to fail a deployment.
#pragma once

#include <string>
#include <string_view>

namespace qm {

inline constexpr std::string_view kDeployLogName = "deploy.log";

// "[<RFC 3339 local time>] <stage>\n<text or (no output)>\n\n".
std::string deployLogRecord(std::string_view timestamp, std::string_view stage, std::string_view text);

void appendDeployLog(const std::string& appDir, std::string_view stage, std::string_view text);

}  // namespace qm
