// A small HTTP(S) client over one reused libcurl handle, so that repeated
// requests to the control plane share their connection. Each client has its
// own total time limit per request.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

typedef void CURL;

namespace qm {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // Body bytes kept; reading stops there without error.
  std::size_t bodyLimit = std::numeric_limits<std::size_t>::max();
  // Off for probes, where a redirect answer counts by its own status.
  bool followRedirects = true;
  // Ends the transfer as soon as the agent is asked to stop (a heartbeat:
  // nothing is lost by dropping it).
  bool abortOnStop = false;
};

struct HttpResponse {
  long code = 0;
  std::string statusText;  // "404 Not Found", as the server stated it
  std::string body;
  bool cut = false;  // the body went on past bodyLimit
  bool is2xx() const { return code >= 200 && code <= 299; }
};

// Why the last send() got no response at all, for a diagnosis that tells a
// name that does not resolve from a refused connection or a certificate
// problem.
struct TransferFailure {
  int curlCode = 0;          // CURLcode; 0 when there was a response
  long tlsVerifyResult = 0;  // OpenSSL's X509_V_* result of the peer check
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fails when the URL cannot be used ("parse ...") or the transfer fails;
  // any status code is a response.
  Result<HttpResponse> send(const HttpRequest& request);
  const TransferFailure& lastFailure() const { return lastFailure_; }

 private:
  CURL* curl_;
  std::chrono::milliseconds timeout_;
  TransferFailure lastFailure_;
};

// Checks a URL the way send() would before any transfer.
Status validateUrl(const std::string& url);

// The URL with the password of its user information (if any) replaced by
// "xxxxx", for texts that get logged or shown.
std::string redactUrl(std::string_view url);

}  // namespace qm
