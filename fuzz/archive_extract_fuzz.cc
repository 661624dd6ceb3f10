// Archive extraction as deployments, restores and cPanel imports use it: the
// input is a tar archive, stored as plain tar, gzip-compressed in memory, or
// as raw bytes under a .tar.gz name, and unpacked into a fresh directory.
// Nothing may appear outside the destination, and nothing inside it may be
// a link, a device or a file with more than permission bits.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "host/archive_extract.h"

namespace fs = std::filesystem;

namespace {

std::string gzip(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace

// A sparse entry can claim far more bytes than the input holds; the free
// space floor stops the agent only near a full disk, so the harness caps
// file size instead (writes past it fail with EFBIG).
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  struct rlimit limit{.rlim_cur = 64 << 20, .rlim_max = 64 << 20};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, SIG_IGN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int form = data[0] % 3;
  const bool keepOwners = (data[0] & 0x80) != 0;
  const std::string_view tar = qm::fuzz::bytes(data + 1, size - 1);

  qm::fuzz::ScratchDir scratch;
  const fs::path root = scratch.path();
  fs::create_directories(root / "dest");
  fs::create_directories(root / "outside");
  std::ofstream(root / "outside/keep.txt") << "keep";
  const fs::path archive = root / (form == 0 ? "input.tar" : "input.tar.gz");
  std::ofstream(archive, std::ios::binary) << (form == 1 ? gzip(tar) : std::string(tar));

  (void)qm::extractTarGzSafe(archive.string(), (root / "dest").string(), {.keepOwners = keepOwners});

  std::size_t top = 0;
  for (const auto& e : fs::directory_iterator(root)) {
    (void)e;
    ++top;
  }
  FUZZ_CHECK(top == 3);
  FUZZ_CHECK(entries(root / "outside") == 1);
  for (const auto& e : fs::recursive_directory_iterator(root / "dest")) {
    struct stat st{};
    FUZZ_CHECK(::lstat(e.path().c_str(), &st) == 0);
    FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
    FUZZ_CHECK((st.st_mode & 07000) == 0);
  }
  return 0;
}
