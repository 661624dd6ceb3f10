#include "core/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/json_reader.h"
#include "base/text.h"
#include "core/http_client.h"
#include "core/release_signature.h"

namespace qm {
namespace {

Error systemError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + std::strerror(err));
}

Status readReleaseArtifact(const Json& value, ReleaseArtifact& out) {
  return JsonFields()
      .text("os", out.os)
      .text("arch", out.arch)
      .text("url", out.url)
      .text("signatureUrl", out.signatureUrl)
      .text("sha256", out.sha256)
      .readFrom(value);
}

Result<std::string> readKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(systemError("read release public key", path, errno));
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(systemError("read release public key", path, err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error(std::strerror(errno)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates the candidate afresh so that a leftover of any kind (even a link)
// is replaced rather than written through, and sets the mode explicitly
// because the umask would narrow the one given to open.
Status writeCandidate(const std::string& path, std::string_view bytes) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(systemError("remove", path, errno));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return fail(systemError("open", path, errno));
  Status written = [&]() -> Status {
    if (::fchmod(fd, 0755) != 0) return fail(systemError("chmod", path, errno));
    if (Status s = writeAll(fd, bytes); !s) return failWrap("write " + path, s.error());
    if (::fsync(fd) != 0) return fail(systemError("sync", path, errno));
    return {};
  }();
  if (::close(fd) != 0 && written) written = fail(systemError("close", path, errno));
  if (!written) ::unlink(path.c_str());
  return written;
}

// Makes the rename itself durable; failure here does not undo the update.
void syncDirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Result<ReleaseManifest> parseReleaseManifest(std::string_view text) {
  Json doc = QM_TRY(parseJson(text));
  ReleaseManifest manifest;
  QM_TRY(JsonFields()
             .text("version", manifest.version)
             .text("publicKeyUrl", manifest.publicKeyUrl)
             .custom("artifacts",
                     [&manifest](const Json& value) -> Status {
                       if (!value.is_array()) {
                         return fail("cannot read " + jsonTypeName(value) +
                                     " as array of release artifacts for key \"artifacts\"");
                       }
                       std::vector<ReleaseArtifact> list;
                       for (const Json& item : value) {
                         ReleaseArtifact artifact;
                         QM_TRY(readReleaseArtifact(item, artifact));
                         list.push_back(std::move(artifact));
                       }
                       manifest.artifacts = std::move(list);
                       return {};
                     })
             .readFrom(doc));
  return manifest;
}

Result<std::string> fetchBytes(const std::string& url) {
  HttpClient client(std::chrono::seconds(60));
  HttpRequest request;
  request.url = url;
  request.bodyLimit = kReleaseDownloadLimit;
  HttpResponse response = QM_TRY(client.send(request));
  if (!response.is2xx()) {
    std::string_view body(response.body);
    body = trimSpace(body.substr(0, kReleaseErrorBodyLimit));
    return fail(response.statusText + ": " + std::string(body));
  }
  return std::move(response.body);
}

Result<ReleaseManifest> fetchManifest(const std::string& baseUrl) {
  std::string bytes = QM_TRY_CTX(fetchBytes(baseUrl + std::string(kReleaseManifestPath)), "download release manifest");
  return QM_TRY_CTX(parseReleaseManifest(bytes), "parse release manifest");
}

Result<ReleaseArtifact> selectArtifact(const std::vector<ReleaseArtifact>& artifacts) {
  for (const ReleaseArtifact& artifact : artifacts) {
    if (artifact.os == kReleaseOs && artifact.arch == kReleaseArch) return artifact;
  }
  return fail("no release artifact for " + std::string(kReleaseOs) + "/" + std::string(kReleaseArch));
}

Status installRelease(std::string_view bytes, const std::string& executablePath) {
  std::string candidate = executablePath + ".new";
  QM_TRY_CTX(writeCandidate(candidate, bytes), "write update candidate");
  if (::rename(candidate.c_str(), executablePath.c_str()) != 0) {
    Error cause = systemError("rename " + candidate, executablePath, errno);
    ::unlink(candidate.c_str());
    return failWrap("replace agent binary", std::move(cause));
  }
  syncDirectoryOf(executablePath);
  return {};
}

Result<std::string> selfUpdateExecutable(const AgentConfig& config, const std::string& executablePath) {
  ReleaseManifest manifest = QM_TRY(fetchManifest(config.baseUrl));
  if (manifest.version.empty()) return fail("release manifest is missing version");
  if (manifest.version == kAgentVersion) {
    return "quillmere-agent already at latest version " + std::string(kAgentVersion);
  }
  ReleaseArtifact artifact = QM_TRY(selectArtifact(manifest.artifacts));

  // Everything is checked in memory before anything touches the disk.
  std::string binary = QM_TRY_CTX(fetchBytes(config.baseUrl + artifact.url), "download artifact");
  std::string digest = sha256Digest(binary);
  if (hexLower(digest) != artifact.sha256) return fail("downloaded artifact checksum mismatch");
  std::string signature = QM_TRY_CTX(fetchBytes(config.baseUrl + artifact.signatureUrl), "download signature");
  std::string key = QM_TRY(readKeyFile(config.releasePublicKeyFile));
  QM_TRY(verifySignature(key, signature, digest));

  QM_TRY(installRelease(binary, executablePath));
  return "quillmere-agent updated from " + std::string(kAgentVersion) + " to " + manifest.version +
         "; systemd restart will pick up the new binary";
}

Result<std::string> selfUpdate(const AgentConfig& config) {
  return selfUpdateExecutable(config, std::string(kAgentExecutable));
}

}  // namespace qm
