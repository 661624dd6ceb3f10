// Which names a site's certificate covers, and which live directory the
// HTTPS block then points at.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Exactly two non-empty labels around one dot: "example.com", not
// "shop.example.com" nor "example.co.uk".
bool isLikelyApexDomain(std::string_view domain);

// The domain, then its "www." name for an apex domain.
std::vector<std::string> certificateDomainCandidates(std::string_view domain);

// certbot names a new certificate after its first "-d" name, and the first
// ready name is the domain whenever the domain is ready. When only the www
// name was ready, its live directory holds the certificate just issued; the
// domain's own name is the fallback when none exists for the first name.
std::string certificateNameFor(std::string_view domain, const std::vector<std::string>& readyNames,
                               const std::function<bool(std::string_view)>& hasLiveDir);

// A live directory with fullchain.pem for the name, or for one of its
// "<name>-NNNN" copies.
bool hasCertificateLiveDir(std::string_view name);

}  // namespace qm
