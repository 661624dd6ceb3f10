#include "host/pending_updates_watch.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "host/telemetry.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Trees beyond this are cut: the fingerprint stays cheap on odd hosts and a
// change past the cut is still caught by the safety interval.
constexpr int kMaxDepth = 4;
constexpr std::size_t kMaxEntries = 20000;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Fingerprinter {
 public:
  Fingerprinter() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }

  void add(const fs::path& path, int depth) {
    if (entries_++ >= kMaxEntries) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      feed(path.native() + "\tmissing\n");
      return;
    }
    std::string line = path.native();
    line += '\t';
    line += std::to_string(st.st_mode) + ' ' + std::to_string(st.st_size) + ' ' +
            std::to_string(st.st_ino) + ' ' + std::to_string(st.st_mtim.tv_sec) + '.' +
            std::to_string(st.st_mtim.tv_nsec) + '\n';
    feed(line);
    if (!S_ISDIR(st.st_mode) || depth >= kMaxDepth) return;
    std::vector<fs::path> children;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      children.push_back(it->path());
      if (children.size() >= kMaxEntries) break;
    }
    if (ec) feed(path.native() + "\tunreadable\n");
    std::sort(children.begin(), children.end());
    for (const fs::path& child : children) add(child, depth + 1);
  }

  std::string hex() {
    if (!ctx_) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 15];
    }
    return out;
  }

 private:
  void feed(std::string_view bytes) {
    if (ctx_) EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
  }

  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
  std::size_t entries_ = 0;
};

}  // namespace

std::string inputsFingerprint(const std::vector<fs::path>& inputs) {
  Fingerprinter f;
  for (const fs::path& input : inputs) f.add(input, 0);
  return f.hex();
}

PendingUpdatesWatch::PendingUpdatesWatch(Source source) : source_(std::move(source)) {}

std::int64_t PendingUpdatesWatch::current(Clock::time_point now) {
  // Taken before the run: a change while the simulation reads counts as a
  // change for the next turn.
  std::string fingerprint = inputsFingerprint(source_.inputs);
  if (last_ && !fingerprint.empty() && last_->fingerprint == fingerprint &&
      now - last_->at < source_.maxAge) {
    // A run that failed (apt past its time limit on a slow host) would fail
    // the same way on the same inputs: it is not repeated every turn either.
    return last_->count ? *last_->count : source_.fallback();
  }
  last_ = Last{std::move(fingerprint), now, source_.simulate()};
  return last_->count ? *last_->count : source_.fallback();
}

std::int64_t heartbeatPendingUpdates() {
  static PendingUpdatesWatch watch(PendingUpdatesWatch::Source{
      .inputs = {"/var/lib/dpkg/status", "/var/lib/apt/lists", "/var/cache/apt/pkgcache.bin",
                 "/var/cache/apt/srcpkgcache.bin", "/etc/apt"},
      .simulate = simulateAptUpgrade,
      .fallback = countDnfOrYumUpdates,
  });
  return watch.current();
}

}  // namespace qm
