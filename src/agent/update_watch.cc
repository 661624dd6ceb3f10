/*
 * Acts once per process on two marker files in the state directory: the constructor records
 * whether the pending one exists, and the first accepted heartbeat removes it and turns a readable
 * failure marker into a log line.
 */
#include "agent/update_watch.h"

#include <unistd.h>

#include <utility>

#include "base/file_write.h"
#include "core/self_update.h"

namespace qm {
namespace {

constexpr std::size_t kMarkerLimit = 65536;

std::string stateFile(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

}  // namespace

UpdateWatch::UpdateWatch(std::string stateDir) : stateDir_(std::move(stateDir)) {
  confirm_ = ::access(stateFile(stateDir_, kUpdatePendingName).c_str(), F_OK) == 0;
}

std::string UpdateWatch::heartbeatAccepted() {
  if (done_) return "";
  // Set before the file work, so a failed unlink or read is not tried again.
  done_ = true;
  if (confirm_) ::unlink(stateFile(stateDir_, kUpdatePendingName).c_str());
  std::string failedPath = stateFile(stateDir_, kUpdateFailedName);
  Result<std::string> failed = readFileText(failedPath, kMarkerLimit, /*noFollow=*/true);
  // Without readable text there is nothing to report, and the file is left where it is.
  if (!failed) return "";
  ::unlink(failedPath.c_str());
  std::string version = markerValue(*failed, "version");
  if (version.empty()) version = "?";
  return "heartbeat sent; self-update to " + version + " failed to start, previous version restored";
}

}  // namespace qm
