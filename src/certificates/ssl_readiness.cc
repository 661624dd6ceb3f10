/*
 * Decides whether certificate issuance is worth trying, through two separate checks.
 * sslReadyDomains finds the server's public IPv4 address, resolves the candidates one after
 * another through lookupAddresses and hands the records to readinessFromLookups, which touches no
 * network and sorts them into ready names and notes. verifyAcmeChallenge works on one host: it
 * writes a random token under the webroot, fetches it over plain HTTP and lets
 * checkReadinessAnswer judge the reply. The two checks share no state.
 */
#include "certificates/ssl_readiness.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/atomic_file.h"
#include "base/file_write.h"
#include "base/text.h"
#include "core/http_client.h"
#include "host/public_ipv4.h"
#include "host/random.h"
#include "sites/nginx_site.h"

namespace qm {
namespace {

constexpr std::size_t kAnswerBytes = 1024;
constexpr std::chrono::seconds kChallengeTimeout{8};

std::string challengeDir() { return std::string(kAcmeWebroot) + "/.well-known/acme-challenge"; }

// Removes the token file on every way out of the check.
class TokenFile {
 public:
  explicit TokenFile(std::string path) : path_(std::move(path)) {}
  // The result of unlink is ignored, so a path that was never created does no harm here.
  ~TokenFile() { ::unlink(path_.c_str()); }
  // A copy would unlink the same path as soon as it died, perhaps while the fetch still needs the
  // file.
  TokenFile(const TokenFile&) = delete;
  TokenFile& operator=(const TokenFile&) = delete;

 private:
  std::string path_;
};

}  // namespace

SslReadiness readinessFromLookups(std::string_view serverAddress, const std::vector<NameLookup>& lookups) {
  SslReadiness out;
  std::vector<std::string> notes;
  std::string server(serverAddress);
  for (const NameLookup& lookup : lookups) {
    if (lookup.failed) {
      notes.push_back(lookup.name + ": DNS lookup failed: " + lookup.error);
      continue;
    }
    // Addresses are compared as text, so the server address must be in the dotted form inet_ntop
    // writes. One match among several addresses is enough.
    if (std::find(lookup.addresses.begin(), lookup.addresses.end(), server) != lookup.addresses.end()) {
      out.readyNames.push_back(lookup.name);
      notes.push_back(lookup.name + ": resolves to " + server);
    } else {
      notes.push_back(lookup.name + ": resolves to " + join(lookup.addresses, ",") + ", expected " + server);
    }
  }
  out.notes = join(notes, "; ");
  return out;
}

NameLookup lookupAddresses(std::string_view name) {
  NameLookup out{.name = std::string(name)};
  addrinfo hints{};
  // Every family: a name with only IPv6 addresses is reported with them.
  hints.ai_family = AF_UNSPEC;
  // One entry per address instead of one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(out.name.c_str(), nullptr, &hints, &found);
  // getaddrinfo hands over no list on failure, so leaving before freeaddrinfo leaks nothing.
  if (rc != 0) {
    out.failed = true;
    out.error = ::gai_strerror(rc);
    return out;
  }
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    if (ai->ai_family == AF_INET) {
      address = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      address = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (::inet_ntop(ai->ai_family, address, text, sizeof text) != nullptr) out.addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

Result<SslReadiness> sslReadyDomains(const std::vector<std::string>& candidates) {
  std::string server = detectPublicIPv4();
  if (server.empty()) return fail("server public IP could not be detected for SSL readiness");
  std::vector<NameLookup> lookups;
  for (const std::string& name : candidates) lookups.push_back(lookupAddresses(name));
  return readinessFromLookups(server, lookups);
}

std::string newReadinessToken() { return "quillmere-acme-" + randomToken(8); }

Status checkReadinessAnswer(long status, std::string_view body, std::string_view token) {
  // The token may stand anywhere in the first 1024 bytes, so the newline written after it does not
  // matter. A page that answers 200 without the token still fails.
  if (status == 200 && body.substr(0, kAnswerBytes).find(token) != std::string_view::npos) return {};
  return fail("ACME challenge URL returned HTTP " + std::to_string(status) + " instead of the readiness token");
}

Status verifyAcmeChallenge(std::string_view host) {
  std::string token = newReadinessToken();
  std::string dir = challengeDir();
  QM_TRY_CTX(makeDirs(dir, 0755), "create ACME readiness token directory");
  std::string path = dir + "/" + token;
  // Made before the write, so that the path is also cleaned up when the write fails; it stays in
  // scope until the answer is judged.
  TokenFile cleanup(path);
  QM_TRY_CTX(writeFileAtomic(path, token + "\n", 0644), "write ACME readiness token");

  HttpClient client(kChallengeTimeout);
  HttpRequest request;
  request.url = "http://" + std::string(host) + "/.well-known/acme-challenge/" + token;
  request.bodyLimit = kAnswerBytes;
  HttpResponse response = QM_TRY_CTX(client.send(request), "ACME challenge URL failed");
  return checkReadinessAnswer(response.code, response.body, token);
}

}  // namespace qm
