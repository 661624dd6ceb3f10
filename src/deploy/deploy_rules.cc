/*
 * Checks the text a deployment supplies before it serves as an archive path, a service command or
 * a directory name. The archive check and the release id return a rewritten value, and callers
 * must go on with that one, not with their input. The start command is only accepted or refused,
 * never changed.
 */
#include "deploy/deploy_rules.h"

#include <array>

#include "base/path.h"
#include "base/text.h"
#include "core/site_identity.h"

namespace qm {
namespace {

constexpr std::array<std::string_view, 3> kArchiveLocations = {
    "/opt/quillmere/app/data/deployments",
    "/var/lib/quillmere/deployments",
    "/tmp/quillmere-deployments",
};

}  // namespace

Result<std::string> validateDeploymentArchivePath(std::string_view path) {
  // Cleaned before the comparison, so that /tmp/quillmere-deployments/../x is judged as /tmp/x and
  // refused.
  std::string cleaned = cleanAnyPath(trimSpace(path));
  if (cleaned == ".") return fail("archivePath is required");
  for (std::string_view location : kArchiveLocations) {
    if (isWithinPath(location, cleaned)) return cleaned;
  }
  return fail("deployment archive must live under an quillMere deployments directory");
}

Status validateDeployStartCommand(std::string_view command) {
  std::string joined = join(fields(command), " ");
  if (joined.empty()) return fail("start command is required");
  // Blanks are already single here, so "a  &  b" is caught as " & ", while "a && b" passes.
  if (joined.starts_with("nohup ") || contains(joined, " nohup ") || joined.ends_with(" &") ||
      contains(joined, " & ")) {
    return fail("deployment start command must run in the foreground under systemd; remove nohup/background '&' "
                "wrappers from: " +
                std::string(command));
  }
  // Runs over the raw command, because joining the fields has already turned line breaks into
  // spaces.
  for (char c : command) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) {
      return fail("deployment start command must be one line without control characters: " + std::string(command));
    }
  }
  return {};
}

// No slash is allowed, so a name is always a single path component.
bool isSafeAppDirName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string deploymentReleaseId(std::string_view deploymentId, std::time_t now) {
  if (!trimSpace(deploymentId).empty()) return safeFilePart(deploymentId);
  return safeFilePart("deploy-" + std::to_string(static_cast<long long>(now)));
}

}  // namespace qm
