/*
 * Reads files whole, by tail or as a SHA-256 digest, and probes for directories. Each path form
 * opens or stats the name directly, while the ConfinedDir forms go through that object. Both tail
 * readers open a descriptor and hand it to one shared helper, and the digest by path does the same
 * with the descriptor overload. Tail and digest failures come back as errors carrying the shown
 * path; whole-text reads and directory probes fold failure into an empty or false result.
 */
#include "host/file_reads.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/file_write.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace qm {
namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
// readTextFile is for small files; past this it gives up like on any failure.
constexpr std::size_t kTextFileLimit = 64 * 1024 * 1024;

// The tail of an open file: the last count bytes, or all of it.
Result<std::string> tailOf(int fd, std::int64_t count, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(fileError("stat", shown, errno));
  std::int64_t size = st.st_size;
  std::int64_t want = size;
  // With size 1000 and count 200 the read starts at offset 800. Otherwise nothing is moved, so the
  // helper relies on a freshly opened descriptor standing at offset 0.
  if (count > 0 && count < size) {
    if (::lseek(fd, size - count, SEEK_SET) < 0) return fail(fileError("seek", shown, errno));
    want = count;
  }
  // What was there when the size was taken: a log that grows meanwhile does
  // not make the read unbounded.
  std::string out;
  out.resize(static_cast<std::size_t>(want));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("read", shown, errno));
    }
    // The file can shrink after fstat; end of file then stops the loop early, and the resize below
    // drops the zero bytes that were never filled.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::string readTextFile(const std::string& path) {
  Result<std::string> text = readFileText(path, kTextFileLimit);
  return text ? std::string(trimSpace(*text)) : std::string();
}

std::string readTextFile(const ConfinedDir& dir, std::string_view rel, std::size_t limit) {
  Result<std::string> text = readConfinedFile(dir, rel, limit);
  return text ? std::string(trimSpace(*text)) : std::string();
}

Result<std::string> readFileTail(const std::string& path, std::int64_t count) {
  // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of hanging.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(fileError("open", path, errno));
  return tailOf(fd.get(), count, path);
}

Result<std::string> readFileTail(const ConfinedDir& dir, std::string_view rel, std::int64_t count) {
  std::string shown = dir.full(rel);
  UniqueFd fd = QM_TRY(dir.openFile(rel, O_RDONLY | O_NONBLOCK));
  struct stat st {};
  // The type is checked on the open descriptor, not on the name, so the object tested is the one
  // read.
  if (::fstat(fd.get(), &st) != 0) return fail(fileError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("read " + shown + ": not a regular file", EINVAL));
  return tailOf(fd.get(), count, shown);
}

Result<std::string> fileSHA256Hex(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(fileError("open", path, errno));
  return fileSHA256Hex(fd.get(), path);
}

Result<std::string> fileSHA256Hex(int fd, std::string_view shownPath) {
  const std::string path(shownPath);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("sha256 " + path + ": digest setup failed");
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("read", path, errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n)) != 1) {
      return fail("sha256 " + path + ": digest update failed");
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return fail("sha256 " + path + ": digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xa7 becomes "a7", and the 32 digest bytes become 64 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

bool directoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string firstExistingDir(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (directoryExists(path)) return path;
  }
  return "";
}

std::string firstExistingDirIn(const ConfinedDir& dir, const std::vector<std::string>& rels) {
  for (const std::string& rel : rels) {
    Result<std::optional<struct stat>> st = dir.lstat(rel);
    // Three cases move on to the next candidate: lstat failed, it gave no entry, or the entry is
    // not a directory. A link fails the last test even when it points at a directory.
    if (st && st->has_value() && S_ISDIR((*st)->st_mode)) return rel;
  }
  return "";
}

}  // namespace qm
