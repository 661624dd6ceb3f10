#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <new>

#include "base/text.h"
#include "core/agent_version.h"
#include "host/service_notify.h"
#include "host/stop_request.h"

namespace qm {
namespace {

// curl calls this about once a second while a request runs under its limit:
// a release download of a minute, or three in a row, keeps the watchdog fed.
// A command's transfer ends once the agent is stopping and the grace is over.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  watchdogProgress();
  if (*static_cast<const bool*>(user) && stopRequested()) return 1;
  if (commandRunning() && stopGraceOver()) {
    noteInterruptedByStop();
    return 1;
  }
  return 0;
}

struct Transfer {
  CURL* curl;
  HttpResponse* response;
  std::size_t limit;
  bool outOfMemory = false;
};

// Grows the body to hold n more bytes without ever going past the limit, so
// the buffer is at most limit bytes large, not the next doubling above it.
void makeRoom(Transfer& t, std::size_t n) {
  std::string& body = t.response->body;
  std::size_t needed = body.size() + n;
  if (needed <= body.capacity()) return;
  std::size_t wanted = std::max(needed, body.capacity() * 2);
  if (body.empty()) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0) {
      wanted = std::max(needed, static_cast<std::size_t>(length));
    }
  }
  body.reserve(std::min(wanted, t.limit));
}

// Called from inside libcurl: nothing may be thrown through it, an
// allocation failure included; returning short ends the transfer.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::size_t room = t->limit - std::min(t->limit, t->response->body.size());
  try {
    makeRoom(*t, std::min(n, room));
    if (n > room) {
      t->response->body.append(data, room);
      t->response->cut = true;
      return 0;  // stop reading; not an error for the caller
    }
    t->response->body.append(data, n);
  } catch (const std::bad_alloc&) {
    t->outOfMemory = true;
    return 0;
  }
  return n;
}

const char* standardReason(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Keeps "code reason" of the last status line (the final one after redirects).
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    line = trimRightSpace(line);
    std::size_t sp = line.find(' ');
    try {
      response->statusText = sp == std::string_view::npos ? "" : std::string(trimSpace(line.substr(sp + 1)));
    } catch (const std::bad_alloc&) {
      return 0;  // ends the transfer with an error
    }
  }
  return size * count;
}

}  // namespace

std::string redactUrl(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "xxxxx" + std::string(url.substr(start + at));
}

Status validateUrl(const std::string& url) {
  CURLU* h = curl_url();
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) return fail("parse \"" + redactUrl(url) + "\": " + curl_url_strerror(rc));
  return {};
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : curl_(curl_easy_init()), timeout_(timeout) {}

HttpClient::~HttpClient() { curl_easy_cleanup(curl_); }

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  lastFailure_ = {};
  if (Status valid = validateUrl(request.url); !valid) {
    lastFailure_.curlCode = CURLE_URL_MALFORMAT;
    return fail(std::move(valid).error());
  }
  if (curl_ == nullptr) return fail("http client could not be created");
  CURL* c = curl_;
  curl_easy_reset(c);  // keeps the connection cache

  HttpResponse response;
  Transfer transfer{c, &response, request.bodyLimit};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // The path goes out as built: a task id ".." travels as "%2E%2E", which
  // newer libcurl (Debian 13's) would otherwise read as a dot segment and
  // drop, so the result would reach another path.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &request.abortOnStop);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent().c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && response.cut)) {
    lastFailure_.curlCode = rc;
    curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &lastFailure_.tlsVerifyResult);
    std::string detail = transfer.outOfMemory ? "out of memory for the response body"
                         : errbuf[0] != '\0' ? std::string(trimSpace(errbuf))
                                             : curl_easy_strerror(rc);
    std::string method = request.method == "POST" ? "Post" : request.method == "GET" ? "Get" : request.method;
    return fail(method + " \"" + redactUrl(request.url) + "\": " + detail);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.code);
  if (response.statusText.empty() || response.statusText.find(' ') == std::string::npos) {
    // HTTP/2 carries no reason phrase.
    std::string reason = standardReason(response.code);
    response.statusText = std::to_string(response.code) + (reason.empty() ? "" : " " + reason);
  }
  return response;
}

}  // namespace qm
