#include "deploy/health_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "base/file_write.h"
#include "base/text.h"
#include "core/http_client.h"
#include "sites/runtime_names.h"

namespace qm {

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
                               std::string_view healthPath, const HealthCheckTiming& timing) {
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
    Result<HttpResponse> response = client.send(request);
    Error last;
    if (!response) {
      last = std::move(response).error();
    } else if (response->code < 500) {
      return {};
    } else {
      last = Error("runtime returned HTTP " + std::to_string(response->code));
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
