#include "core/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <curl/curl.h>

#include "base/atomic_file.h"
#include "base/file_write.h"
#include "base/json_reader.h"
#include "base/path.h"
#include "base/root_owned_file.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "core/http_client.h"
#include "core/release_signature.h"
#include "core/update_lock.h"

namespace qm {
namespace {

Error systemError(std::string_view op, std::string_view path, int err) { return fileError(op, path, err); }

// A text in double quotes with backslash escapes.
std::string quoteText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// One part of a parsed URL, "" when it has none; port numbers filled in from
// the scheme.
std::string urlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  unsigned flags = part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string text = value;
  curl_free(value);
  return text;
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

Result<std::string> releaseUrl(const std::string& baseUrl, std::string_view path) {
  std::string joined = baseUrl + std::string(path);
  // The paths come from the control plane and are appended as they stand; a
  // path such as "@other.host/x" would move the download elsewhere. A URL that
  // does not parse is left to the download, which reports it.
  CURLU* base = curl_url();
  CURLU* full = curl_url();
  bool parsed = base != nullptr && full != nullptr &&
                curl_url_set(base, CURLUPART_URL, baseUrl.c_str(), 0) == CURLUE_OK &&
                curl_url_set(full, CURLUPART_URL, joined.c_str(), 0) == CURLUE_OK;
  bool same = true;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_HOST, CURLUPART_PORT}) {
    if (parsed && same) same = urlPart(base, part) == urlPart(full, part);
  }
  curl_url_cleanup(base);
  curl_url_cleanup(full);
  if (!same) return fail("release path " + quoteText(path) + " leaves the control plane's host");
  return joined;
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
  // The candidate keeps its well-known name beside the executable; a
  // leftover of any kind (even a link) is replaced, never written through.
  std::string candidate = executablePath + ".new";
  UniqueFd dir(::open(parentDir(executablePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return failWrap("write update candidate", fileError("open", candidate, errno));
  AtomicFile file = QM_TRY_CTX(
      AtomicFile::create(dir.get(), baseName(executablePath), {.mode = 0755}, candidate, baseName(candidate)),
      "write update candidate");
  QM_TRY_CTX(file.write(bytes), "write update candidate");
  QM_TRY_CTX(file.finish(), "write update candidate");
  // On failure the candidate is removed as the file goes out of scope.
  QM_TRY_CTX(file.commit(), "replace agent binary");
  return {};
}

Result<std::string> readReleaseKeyFile(const std::string& path) {
  Result<UniqueFd> opened = openRootOwnedFile(path);
  if (!opened) {
    // A missing or unreadable file keeps the plain system error; a refusal
    // (EPERM, or ELOOP for a link) says which element is at fault.
    int err = opened.error().sysErrno();
    if (err != 0 && err != EPERM && err != ELOOP) return fail(systemError("read release public key", path, err));
    return failWrap("read release public key", std::move(opened).error());
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(opened->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("read release public key", path, errno));
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > kReleaseKeyFileLimit) {
      return fail("read release public key " + path + ": larger than " + std::to_string(kReleaseKeyFileLimit) +
                  " bytes");
    }
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

UpdateTarget installedTarget() {
  return {std::string(kAgentExecutable), std::string(kUpdateStateDir), std::string(kUpdateLockFile)};
}

Status keepPreviousBinary(const std::string& executablePath) {
  std::string previous = executablePath + std::string(kPreviousSuffix);
  UniqueFd source(::open(executablePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return fail(fileError("open", executablePath, errno));
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return fail(fileError("stat", executablePath, errno));
  if (!S_ISREG(st.st_mode)) return fail(executablePath + " is not a regular file");
  UniqueFd dir(::open(parentDir(executablePath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(fileError("open", parentDir(executablePath), errno));
  AtomicFile file = QM_TRY(AtomicFile::create(dir.get(), baseName(previous), {.mode = 0755}, previous));
  // Streamed: the program may be tens of MiB.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(source.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fileError("read", executablePath, errno));
    if (n == 0) break;
    QM_TRY(file.write(std::string_view(buf, static_cast<std::size_t>(n))));
  }
  return file.commit();
}

std::string updateMarkerText(std::string_view newVersion, std::string_view previousVersion) {
  // The start check reads the file line by line and copies the version
  // into its report: one line of printable ASCII, never empty.
  auto oneLine = [](std::string_view text) {
    std::string out;
    for (char ch : text) {
      auto c = static_cast<unsigned char>(ch);
      out += c >= 0x20 && c < 0x7f ? ch : '?';
    }
    return out.empty() ? std::string("?") : out;
  };
  return "version " + oneLine(newVersion) + "\nprevious " + oneLine(previousVersion) + "\n";
}

std::string markerValue(std::string_view text, std::string_view key) {
  for (const std::string& line : splitOn(text, '\n')) {
    std::string_view view(line);
    if (view.size() > key.size() && view.starts_with(key) && view[key.size()] == ' ') {
      return std::string(view.substr(key.size() + 1));
    }
  }
  return "";
}

Status writeUpdateMarker(const std::string& stateDir, std::string_view newVersion) {
  QM_TRY(makeDirs(parentDir(stateDir), 0755));
  QM_TRY(makeDirs(stateDir, 0700));
  UniqueFd dir(::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return fail(fileError("open", stateDir, errno));
  // An older directory keeps no wider mode than the marker needs.
  if (::fchmod(dir.get(), 0700) != 0) return fail(fileError("chmod", stateDir, errno));
  std::string name(kUpdatePendingName);
  return writeFileAt(dir.get(), name, updateMarkerText(newVersion, kAgentVersion), {.mode = 0600},
                     stateDir + "/" + name);
}

Result<std::string> selfUpdateExecutable(const AgentConfig& config, const UpdateTarget& target) {
  const std::string& executablePath = target.executable;
  ReleaseManifest manifest = QM_TRY(fetchManifest(config.baseUrl));
  if (manifest.version.empty()) return fail("release manifest is missing version");
  if (manifest.version == kAgentVersion) {
    return "quillmere-agent already at latest version " + std::string(kAgentVersion);
  }
  ReleaseArtifact artifact = QM_TRY(selectArtifact(manifest.artifacts));

  // Everything is checked in memory before anything touches the disk.
  std::string artifactUrl = QM_TRY_CTX(releaseUrl(config.baseUrl, artifact.url), "download artifact");
  std::string binary = QM_TRY_CTX(fetchBytes(artifactUrl), "download artifact");
  std::string digest = sha256Digest(binary);
  if (hexLower(digest) != artifact.sha256) return fail("downloaded artifact checksum mismatch");
  std::string signatureUrl = QM_TRY_CTX(releaseUrl(config.baseUrl, artifact.signatureUrl), "download signature");
  std::string signature = QM_TRY_CTX(fetchBytes(signatureUrl), "download signature");
  std::string key = QM_TRY(readReleaseKeyFile(config.releasePublicKeyFile));
  QM_TRY(verifySignature(key, signature, digest));

  // A package upgrade's postinst replaces the program and drops the marker
  // under the same lock: its half and this one never interleave.
  UniqueFd lock;
  if (!target.lockFile.empty()) lock = QM_TRY(takeUpdateLock(target.lockFile, target.lockWait));
  // The way back comes first: the program that works now, and the marker
  // that has the start check watch the new one.
  QM_TRY_CTX(keepPreviousBinary(executablePath), "keep previous binary");
  QM_TRY_CTX(writeUpdateMarker(target.stateDir, manifest.version), "write update marker");
  if (Status installed = installRelease(binary, executablePath); !installed) {
    // The old program stays: there is no new start to watch.
    ::unlink((target.stateDir + "/" + std::string(kUpdatePendingName)).c_str());
    return fail(std::move(installed).error());
  }
  return "quillmere-agent updated from " + std::string(kAgentVersion) + " to " + manifest.version +
         "; systemd restart will pick up the new binary";
}

Result<std::string> selfUpdate(const AgentConfig& config) {
  // Refused before anything is fetched: an operator who turned it off wants
  // no release traffic either.
  if (!selfUpdateEnabled(config)) return fail(std::string(kSelfUpdateOffText));
  return selfUpdateExecutable(config, installedTarget());
}

}  // namespace qm
