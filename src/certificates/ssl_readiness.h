// Proof, before certbot runs, that issuance can succeed: which names DNS
// already points at this server, and whether a file of our own in the ACME
// webroot comes back over plain HTTP.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm {

// What the system resolver said about one name: its addresses of every
// family as text (IPv4 dotted, IPv6 in RFC 5952 form) in the resolver's
// order, or the resolver's error text. A name is ready only when the
// server's public IPv4 address is among them.
struct NameLookup {
  std::string name;
  bool failed = false;
  std::string error;
  std::vector<std::string> addresses;
};

struct SslReadiness {
  std::vector<std::string> readyNames;
  std::string notes;  // one per name, joined with "; "
};

// The ready names (in lookup order) and the notes, for the server's address.
SslReadiness readinessFromLookups(std::string_view serverAddress, const std::vector<NameLookup>& lookups);

// A look-up through getaddrinfo, every address family.
NameLookup lookupAddresses(std::string_view name);

// Fails before any look-up when the server has no public IPv4 address; a
// failed look-up is only a note.
Result<SslReadiness> sslReadyDomains(const std::vector<std::string>& candidates);

// "quillmere-acme-" and 16 hex digits.
std::string newReadinessToken();

// Serves a token file of its own from the ACME webroot and fetches it from
// http://<host>/.well-known/acme-challenge/<token>; the file is always
// removed again.
Status verifyAcmeChallenge(std::string_view host);

// The check on an answer: status 200 with the token in the first bytes.
Status checkReadinessAnswer(long status, std::string_view body, std::string_view token);

}  // namespace qm
