// Domain rules: the canonical host name of a site, its safe file part, the
// site root built from either, and the certificate names for it. A site root
// is always one element below the sites base, never "." or "..".
#include <cstdint>
#include <string>

#include "base/path.h"
#include "certificates/certificate_names.h"
#include "cpanel/cpanel_mail.h"
#include "fuzz_support.h"
#include "sites/backend_port.h"
#include "sites/config_values.h"
#include "core/site_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qm::fuzz::bytes(data, size);

  if (auto domain = qm::normalizeDomain(text)) {
    FUZZ_CHECK(qm::normalizeDomain(*domain).value_or("") == *domain);
    FUZZ_CHECK(qm::isCanonicalDomain(*domain));
    FUZZ_CHECK(domain->find_first_of("/ \t\n\\") == std::string::npos);
    for (const std::string& name : qm::certificateDomainCandidates(*domain)) {
      FUZZ_CHECK(qm::normalizeDomain(name).has_value());
    }
    FUZZ_CHECK(qm::belongsToImportedDomain(*domain, *domain));
  }

  const std::string part = qm::safeFilePart(text);
  FUZZ_CHECK(!part.empty() && part != "." && part != "..");
  FUZZ_CHECK(part.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-") == std::string::npos);
  FUZZ_CHECK(qm::safeFilePart(part) == part);

  const std::string root = qm::siteRoot(text);
  FUZZ_CHECK(qm::parentDir(root) == qm::kSitesBaseDir);
  const std::string leaf = qm::baseName(root);
  FUZZ_CHECK(!leaf.empty() && leaf != "." && leaf != "..");
  FUZZ_CHECK(qm::cleanPath(root) == root);
  FUZZ_CHECK(qm::sitePublicDir(text).starts_with(root + "/"));

  const int port = qm::siteBackendPort(text);
  FUZZ_CHECK(port >= 30000 && port < 50000);
  return 0;
}
