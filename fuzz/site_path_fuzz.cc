// Paths a payload names inside a site's public directory: the confinement
// rule and the file_write / file_delete operations on a fresh public
// directory that holds links leading out of it and within it. Whatever the
// path, nothing outside the public directory is created, changed or removed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/path.h"
#include "fuzz_support.h"
#include "sites/site_files.h"
#include "core/site_identity.h"

namespace fs = std::filesystem;

namespace {

// Every entry below dir with its size, links not followed.
std::string listing(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out += it->path().string();
    if (it->is_regular_file() && !it->is_symlink()) out += " " + std::to_string(it->file_size());
    out += "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string writePath = in.ConsumeRandomLengthString(200);
  const std::string deletePath = in.ConsumeRandomLengthString(200);
  const std::string content = in.ConsumeRemainingBytesAsString();

  qm::fuzz::ScratchDir scratch;
  const fs::path root = scratch.path();
  const std::string publicDir = (root / "site/public").string();
  fs::create_directories(root / "site/public/docs");
  fs::create_directories(root / "outside/nested");
  std::ofstream(root / "outside/secret.txt") << "secret";
  std::ofstream(root / "site/private.txt") << "private";
  fs::create_symlink(root / "outside", root / "site/public/out");
  fs::create_symlink("../..", root / "site/public/docs/up");
  fs::create_symlink("docs", root / "site/public/inner");
  fs::create_symlink(root / "outside/secret.txt", root / "site/public/secret-link");
  const std::string outsideBefore = listing(root / "outside");

  if (auto scoped = qm::scopedPathIn(publicDir, writePath)) {
    FUZZ_CHECK(scoped->starts_with(publicDir + "/"));
    FUZZ_CHECK(qm::cleanPath(*scoped) == *scoped);
  }
  (void)qm::writeSiteFile(publicDir, writePath, content);
  (void)qm::deleteSiteFile(publicDir, deletePath);

  FUZZ_CHECK(listing(root / "outside") == outsideBefore);
  std::ifstream secret(root / "outside/secret.txt");
  std::string kept((std::istreambuf_iterator<char>(secret)), std::istreambuf_iterator<char>());
  FUZZ_CHECK(kept == "secret");
  // Beside the public directory only what was there before.
  for (const fs::path& p : {root / "site/private.txt", root / "site/public"}) {
    FUZZ_CHECK(fs::exists(fs::symlink_status(p)));
  }
  std::size_t besides = 0;
  for (const auto& e : fs::directory_iterator(root / "site")) {
    (void)e;
    ++besides;
  }
  FUZZ_CHECK(besides == 2);
  std::size_t top = 0;
  for (const auto& e : fs::directory_iterator(root)) {
    (void)e;
    ++top;
  }
  FUZZ_CHECK(top == 2);
  return 0;
}
