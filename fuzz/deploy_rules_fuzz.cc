// The deployment payload's rules: an accepted archive path lies inside an
// upload directory, an accepted start command is one line, an app
// directory name and a release id are single safe path elements.
#include <cstdint>
#include <string>

#include "base/path.h"
#include "deploy/deploy_rules.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qm::fuzz::bytes(data, size);

  if (auto archive = qm::validateDeploymentArchivePath(text)) {
    FUZZ_CHECK(archive->starts_with('/') && qm::cleanPath(*archive) == *archive);
    bool inside = false;
    for (const char* dir : {"/opt/quillmere/app/data/deployments/", "/var/lib/quillmere/deployments/",
                            "/tmp/quillmere-deployments/"}) {
      inside = inside || archive->starts_with(dir) || *archive + "/" == dir;
    }
    FUZZ_CHECK(inside);
  }
  if (qm::validateDeployStartCommand(text)) {
    for (unsigned char c : text) FUZZ_CHECK(c == '\t' || (c >= 0x20 && c != 0x7f));
  }
  if (qm::isSafeAppDirName(text)) FUZZ_CHECK(text != "." && text != ".." && text.find('/') == std::string_view::npos);
  const std::string release = qm::deploymentReleaseId(text, 1700000000);
  FUZZ_CHECK(!release.empty() && release != "." && release != ".." && release.find('/') == std::string::npos);
  return 0;
}
