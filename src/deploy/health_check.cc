#include "deploy/health_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "base/file_write.h"
#include "base/text.h"
#include "core/http_client.h"
#include "host/port_listeners.h"
#include "sites/runtime_names.h"

namespace qm {
namespace {

// Whether the owner listens on the port; an error when anyone else does.
Result<bool> ownerListens(int port, const PortOwner& owner) {
  std::vector<PortListener> listening = QM_TRY(listeningSockets());
  if (std::optional<Error> foreign = foreignHolder(listening, port, owner)) return fail(std::move(*foreign));
  return !portHolders(listening, port).empty();
}

}  // namespace

bool isProxiedTemplate(std::string_view normalRuntime) {
  return normalRuntime == kRuntimeDocker || normalRuntime == kRuntimeNodejs || normalRuntime == kRuntimeFastapi ||
         normalRuntime == kRuntimeGunicorn || normalRuntime == kRuntimeReverseProxy;
}

std::string healthProbePath(std::string_view healthPath) {
  std::string path(trimSpace(healthPath));
  if (path.empty()) return "/";
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return path;
}

Status healthCheckDeployedSite(std::string_view runtime, int port, const std::string& publicRoot,
                               std::string_view healthPath, const PortOwner& owner, const HealthCheckTiming& timing) {
  if (!isProxiedTemplate(normalizeRuntimeTemplate(runtime))) {
    struct stat st{};
    if (::stat(publicRoot.c_str(), &st) != 0) return fail(fileError("stat", publicRoot, errno));
    return {};
  }

  const std::string address = "http://127.0.0.1:" + std::to_string(port) + healthProbePath(healthPath);
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  HttpClient client(timing.request);
  HttpRequest request;
  request.url = address;
  request.followRedirects = false;
  request.bodyLimit = 0;  // the status is the answer
  for (int attempt = 1;; ++attempt) {
    // Whoever answers must be the release: anyone can listen on a loopback
    // port once it is free, and nginx would send them the site's visitors.
    // Looked at before and after the request, so an answer in between
    // comes from the owner too.
    if (Result<bool> before = ownerListens(port, owner); !before) return fail(std::move(before).error());
    Result<HttpResponse> response = client.send(request);
    const bool listens = QM_TRY(ownerListens(port, owner));
    Error last;
    if (!response) {
      last = std::move(response).error();
    } else if (response->code >= 500) {
      last = Error("runtime returned HTTP " + std::to_string(response->code));
    } else if (!listens) {
      last = Error("nothing listens on port " + std::to_string(port));
    } else {
      return {};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return failWrap("runtime did not become healthy at " + address + " after " + std::to_string(attempt) +
                          " attempts",
                      std::move(last));
    }
    std::this_thread::sleep_for(timing.pause);
  }
}

}  // namespace qm
