/*
 * Sends one archive to Google Drive as a single POST whose body libcurl pulls through onRead:
 * framing head, file bytes, framing tail. The total length is announced before the transfer, so
 * those three pieces must add up to exactly that number. onWrite gathers a bounded answer, which
 * is then turned into a file id or an error. The callbacks cannot return an error text through
 * libcurl, so they leave their findings in UploadBody and ResponseBody, which the upload function
 * reads once the transfer has ended.
 */
#include "backup/google_drive.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>

#include "base/file_write.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "core/agent_version.h"
#include "host/random.h"
#include "host/service_notify.h"

namespace qm {
namespace {

constexpr auto kUploadLimit = std::chrono::minutes(30);
constexpr std::size_t kResponseLimit = 65536;

// The body handed to libcurl piece by piece: the framing from memory, the
// archive straight from its descriptor, so it is never held whole.
struct UploadBody {
  // Borrowed, like fd: the framing and the descriptor must outlive the transfer.
  const DriveMultipart* framing;
  int fd;
  std::string path;
  // Starts at the size fstat gave and bounds the reads, so bytes appended to the file later are
  // not sent.
  std::int64_t fileLeft;
  std::size_t headDone = 0;
  std::size_t tailDone = 0;
  std::optional<Error> error;
};

// Returns 0 once the text is used up, which for the tail tells libcurl that the body has ended.
std::size_t copyText(const std::string& text, std::size_t& done, char* buffer, std::size_t room) {
  std::size_t n = std::min(room, text.size() - done);
  std::memcpy(buffer, text.data() + done, n);
  done += n;
  return n;
}

// curl calls this about once a second while the upload runs under its limit.
int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  watchdogProgress();
  // Any other value would make libcurl abort the transfer.
  return 0;
}

std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<UploadBody*>(user);
  std::size_t room = size * count;
  // Each call serves one source and may fill less than the buffer; libcurl simply asks again. The
  // counters in UploadBody carry the position from call to call.
  if (body->headDone < body->framing->head.size()) return copyText(body->framing->head, body->headDone, buffer, room);
  if (body->fileLeft > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(body->fileLeft, static_cast<std::int64_t>(room)));
    ssize_t n;
    do {
      n = ::read(body->fd, buffer, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      body->error = fileError("read", body->path, errno);
      return CURL_READFUNC_ABORT;
    }
    if (n == 0) {
      // The length was announced up front; a file that shrank cannot fill it.
      body->error = Error("read " + body->path + ": file shrank during the upload");
      return CURL_READFUNC_ABORT;
    }
    body->fileLeft -= n;
    return static_cast<std::size_t>(n);
  }
  return copyText(body->framing->tail, body->tailDone, buffer, room);
}

struct ResponseBody {
  std::string text;
  bool cut = false;
  bool outOfMemory = false;
};

std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<ResponseBody*>(user);
  std::size_t n = size * count;
  // The inner min keeps the unsigned subtraction from going below zero.
  std::size_t room = kResponseLimit - std::min(kResponseLimit, body->text.size());
  // An exception must not pass through libcurl's C frames, so it becomes a flag and a short count.
  try {
    body->text.append(data, std::min(n, room));
  } catch (const std::bad_alloc&) {
    body->outOfMemory = true;
    return 0;
  }
  // An answer of exactly 65536 bytes is kept whole; one byte more sets cut. Returning less than n
  // makes libcurl stop with CURLE_WRITE_ERROR, which the caller accepts when cut is set.
  if (n > room) {
    body->cut = true;
    return 0;  // the rest is not read
  }
  return n;
}

// Frees the handle and the header list on every return path. libcurl does not copy the list, so it
// has to live until the transfer is over.
struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    curl_slist_free_all(headers);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

}  // namespace

Result<DriveCredentials> readDriveCredentials(const std::map<std::string, std::string>& backupConfig) {
  DriveCredentials creds;
  if (auto it = backupConfig.find("accessToken"); it != backupConfig.end()) creds.accessToken = trimSpace(it->second);
  if (auto it = backupConfig.find("folderId"); it != backupConfig.end()) creds.folderId = trimSpace(it->second);
  // One message covers both keys, so it does not tell which one is missing.
  if (creds.accessToken.empty() || creds.folderId.empty()) {
    return fail("Google Drive backup credentials were not provided to the server agent");
  }
  return creds;
}

std::string driveMetadataJson(std::string_view fileName, std::string_view folderId) {
  JsonWriter w;
  w.beginObject().field("name", fileName).key("parents").beginArray().value(folderId).endArray().endObject();
  return w.take();
}

DriveMultipart driveMultipart(std::string_view boundary, std::string_view fileName, std::string_view folderId) {
  DriveMultipart m;
  m.boundary = std::string(boundary);
  std::string name(fileName);
  // The empty line after each part's headers ends them; the archive's bytes follow the last one
  // directly.
  m.head = "--" + m.boundary + "\r\n" +
           "Content-Type: application/json; charset=UTF-8\r\n\r\n" + driveMetadataJson(fileName, folderId) + "\r\n" +
           "--" + m.boundary + "\r\n" +
           "Content-Disposition: form-data; name=\"file\"; filename=\"" + name + "\"\r\n" +
           "Content-Type: application/gzip\r\n\r\n";
  // The leading line break belongs to the boundary, not to the archive, so the stored file gains
  // no bytes.
  m.tail = "\r\n--" + m.boundary + "--\r\n";
  return m;
}

Result<std::string> driveFileIdFromResponse(long status, std::string_view body) {
  // Redirects are not followed, so a 3xx answer ends here as a failure too.
  if (status < 200 || status > 299) {
    return fail("Google Drive upload failed with HTTP " + std::to_string(status) + ": " +
                std::string(trimSpace(body)));
  }
  Json answer = QM_TRY(parseJson(body));
  if (answer.is_object()) {
    auto it = answer.find("id");
    if (it != answer.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return fail("Google Drive upload did not return a file id");
}

Result<std::string> uploadBackupToGoogleDrive(const std::string& archivePath,
                                              const std::map<std::string, std::string>& backupConfig) {
  DriveCredentials creds = QM_TRY(readDriveCredentials(backupConfig));

  UniqueFd fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(fileError("open", archivePath, errno));
  struct stat st {};
  // Taken from the open descriptor, so the size belongs to the very file that onRead reads, even
  // if the path is replaced meanwhile.
  if (fstat(fd.get(), &st) != 0) return fail(fileError("stat", archivePath, errno));

  // The random part makes it unlikely that the boundary occurs in the archive; nothing scans for
  // it.
  DriveMultipart framing = driveMultipart("quillmere-" + randomToken(16), baseName(archivePath), creds.folderId);
  UploadBody body{&framing, fd.get(), archivePath, static_cast<std::int64_t>(st.st_size)};
  ResponseBody response;
  // Must equal what onRead delivers: a head of 400 bytes, a tail of 40 and a file of 1000 announce
  // 1440.
  curl_off_t length = static_cast<curl_off_t>(framing.head.size() + framing.tail.size()) + st.st_size;

  CurlHandle h;
  if (h.curl == nullptr) return fail("http client could not be created");
  std::string authorization = "Authorization: Bearer " + creds.accessToken;
  std::string contentType = "Content-Type: " + framing.contentType();
  h.headers = curl_slist_append(h.headers, authorization.c_str());
  h.headers = curl_slist_append(h.headers, contentType.c_str());
  // A header name without a value removes the one libcurl would add itself, so the upload does not
  // wait for a "100 Continue".
  h.headers = curl_slist_append(h.headers, "Expect:");
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string url(kDriveUploadUrl);

  CURL* c = h.curl;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, not just the connection: 30 minutes are 1800000 ms.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kUploadLimit).count()));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent().c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // The LARGE form takes a curl_off_t, so archives above 2 GB keep their length.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, length);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &body);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  // Progress calls are off by default; without this onProgress would not run and the watchdog
  // would hear nothing during a long upload.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response);

  CURLcode rc = curl_easy_perform(c);
  // Checked before rc, because libcurl would report only an abort by callback and hide the file
  // error behind it.
  if (body.error) return fail(std::move(*body.error));
  // A cut answer still has a valid status and its first 65536 bytes, so it goes on to be judged.
  // Running out of memory gives the same curl code but leaves cut unset, and fails here.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && response.cut)) {
    std::string detail = response.outOfMemory ? "out of memory for the response body"
                         : errbuf[0] != '\0'  ? std::string(trimSpace(errbuf))
                                              : curl_easy_strerror(rc);
    return fail("Post \"" + url + "\": " + detail);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return driveFileIdFromResponse(status, response.text);
}

}  // namespace qm
