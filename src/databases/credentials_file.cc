#include "databases/credentials_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json_writer.h"

namespace qm {
namespace {

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error(std::string(op) + " " + std::string(path) + ": " + text);
}

// Missing parents are ordinary directories (0755); the credentials directory
// itself is made 0700 even when it already existed with a wider mode.
Status ensurePrivateDir(const std::string& dir) {
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    std::string parent = dir.substr(0, slash);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return fail(systemError("mkdir", parent, errno));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(systemError("mkdir", dir, errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(systemError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(systemError("mkdir", dir, ENOTDIR));
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(systemError("chmod", dir, errno));
  }
  return {};
}

Status writeAll(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("write", path, errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// mkstemp creates the file 0600 and exclusively, so the password is never
// readable by others, not even for a moment.
Status replaceFile(const std::string& dir, const std::string& path, std::string_view bytes) {
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", tmp, errno));
  Status written = [&]() -> Status {
    if (::fchmod(fd, 0600) != 0) return fail(systemError("chmod", tmp, errno));
    if (Status s = writeAll(fd, tmp, bytes); !s) return s;
    if (::fsync(fd) != 0) return fail(systemError("sync", tmp, errno));
    return {};
  }();
  if (::close(fd) != 0 && written) written = fail(systemError("close", tmp, errno));
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = fail(systemError("rename", tmp, errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  // Make the rename itself durable.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace

std::string credentialsFilePath(std::string_view dir, std::string_view database) {
  return std::string(dir) + "/" + std::string(database) + ".json";
}

std::string credentialsJson(const DatabaseCredentials& credentials) {
  JsonWriter w;
  w.beginObject()
      .field("database", credentials.database)
      .field("username", credentials.username)
      .field("password", credentials.password)
      .field("engine", credentials.engine)
      .endObject();
  return w.take() + "\n";
}

Result<std::string> writeCredentialsFile(std::string_view dir, const DatabaseCredentials& credentials) {
  const std::string directory(dir);
  QM_TRY(ensurePrivateDir(directory));
  std::string path = credentialsFilePath(dir, credentials.database);
  QM_TRY(replaceFile(directory, path, credentialsJson(credentials)));
  return path;
}

}  // namespace qm
