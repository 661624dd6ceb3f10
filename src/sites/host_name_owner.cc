#include "sites/host_name_owner.h"

#include <cerrno>

#include "accounts/account_step.h"
#include "base/file_write.h"
#include "base/text.h"
#include "host/file_reads.h"
#include "sites/nginx_site.h"
#include "core/site_identity.h"

namespace qm {
namespace {

constexpr std::size_t kSiteFileLimit = 1024 * 1024;

Status takenBy(const std::string& host, const std::string& owner) {
  return fail("host name " + host + " already belongs to site " + owner);
}

}  // namespace

std::optional<std::string> siteOfNginxText(std::string_view text) {
  for (const std::string& raw : splitOn(text, '\n')) {
    std::string_view line = trimSpace(raw);
    // The first root line is the server's own; the ACME location's comes later.
    if (!line.starts_with("root ") || !line.ends_with(";")) continue;
    std::string_view root = trimSpace(line.substr(5, line.size() - 6));
    return siteOfPath(std::string(root));
  }
  return std::nullopt;
}

Status checkHostNameFree(const std::string& host, const std::string& site) {
  if (host != site && directoryExists(sitePublicDir(host))) return takenBy(host, host);
  Result<std::string> text = readFileText(nginxSitePath(host), kSiteFileLimit, true);
  if (!text) {
    if (text.error().sysErrno() == ENOENT) return {};
    return failWrap("read nginx site file of " + host, std::move(text).error());
  }
  std::optional<std::string> owner = siteOfNginxText(*text);
  if (!owner) return fail("host name " + host + " is already served by " + nginxSitePath(host));
  if (*owner != site) return takenBy(host, *owner);
  return {};
}

}  // namespace qm
