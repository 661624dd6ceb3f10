// The self-update manifest from the control plane: parsed, the platform's
// artifact picked, and its download paths joined to the base URL. A joined
// URL that is accepted names the control plane's scheme, host and port and
// no user, however the path is written.
#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "core/self_update.h"
#include "fuzz_support.h"

namespace {

constexpr const char* kBase = "https://plane.example:8443/agent";

std::string part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK) return "";
  std::string out = text;
  curl_free(text);
  return out;
}

void checkJoined(std::string_view path) {
  auto joined = qm::releaseUrl(kBase, path);
  if (!joined) return;
  FUZZ_CHECK(*joined == std::string(kBase) + std::string(path));
  CURLU* url = curl_url();
  if (curl_url_set(url, CURLUPART_URL, joined->c_str(), 0) == CURLUE_OK) {
    FUZZ_CHECK(part(url, CURLUPART_SCHEME) == "https");
    FUZZ_CHECK(part(url, CURLUPART_HOST) == "plane.example");
    FUZZ_CHECK(part(url, CURLUPART_PORT) == "8443");
    FUZZ_CHECK(part(url, CURLUPART_USER).empty() && part(url, CURLUPART_PASSWORD).empty());
  }
  curl_url_cleanup(url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qm::fuzz::bytes(data, size);
  checkJoined(text.substr(0, 512));
  auto manifest = qm::parseReleaseManifest(text);
  if (!manifest) return 0;
  if (auto artifact = qm::selectArtifact(manifest->artifacts)) {
    FUZZ_CHECK(artifact->os == qm::kReleaseOs && artifact->arch == qm::kReleaseArch);
    checkJoined(artifact->url);
    checkJoined(artifact->signatureUrl);
  }
  return 0;
}
