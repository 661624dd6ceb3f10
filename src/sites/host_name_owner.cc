/*
 * Works out from the nginx files on disk which site a host name belongs to, in order to refuse a
 * name held by another site or to list the names added to one. Ownership comes from the text: the
 * first root line gives a path, which siteOfPath maps to a site. checkHostNameFree goes from a
 * name to its owner, while addedHostNamesIn goes from a site to the files whose root lies in it.
 * Nothing is cached, so each call reads the files again.
 */
#include "sites/host_name_owner.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "accounts/account_step.h"
#include "base/file_write.h"
#include "base/text.h"
#include "host/file_reads.h"
#include "sites/config_values.h"
#include "sites/nginx_site.h"
#include "core/site_identity.h"

namespace qm {
namespace {

constexpr std::size_t kSiteFileLimit = 1024 * 1024;

Status takenBy(const std::string& host, const std::string& owner) {
  return fail("host name " + host + " already belongs to site " + owner);
}

struct SiteFile {
  std::string path;
  std::vector<std::string> names;
  std::optional<std::string> owner;
};

// The agent's site files of a directory: the names their server_name lines
// serve and the site their root lies in.
std::vector<SiteFile> siteFiles(std::string_view confDir) {
  std::vector<SiteFile> files;
  std::string dir(confDir);
  std::unique_ptr<DIR, decltype(&::closedir)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return files;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string_view file = e->d_name;
    if (!file.starts_with("quillmere-") || !file.ends_with(".conf")) continue;
    std::string path = dir + "/" + std::string(file);
    Result<std::string> text = readFileText(path, kSiteFileLimit, true);
    if (text) files.push_back({path, serverNamesOfNginxText(*text), siteOfNginxText(*text)});
  }
  return files;
}

}  // namespace

std::vector<std::string> serverNamesOfNginxText(std::string_view text) {
  std::vector<std::string> names;
  for (const std::string& raw : splitOn(text, '\n')) {
    std::string_view line = trimSpace(raw);
    if (!line.starts_with("server_name ") || !line.ends_with(";")) continue;
    // 12 is the length of "server_name " and 13 adds the semicolon. "server_name a.example
    // b.example;" has 32 characters, so the 19 between them are split. The two tests above ensure
    // at least 13 characters, so the subtraction cannot wrap.
    for (const std::string& name : splitOn(line.substr(12, line.size() - 13), ' ')) {
      // Several server blocks of one file may repeat a name; it is kept once, at its first place.
      if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  return names;
}

std::optional<std::string> siteOfNginxText(std::string_view text) {
  for (const std::string& raw : splitOn(text, '\n')) {
    std::string_view line = trimSpace(raw);
    // The first root line is the server's own; the ACME location's comes later.
    if (!line.starts_with("root ") || !line.ends_with(";")) continue;
    std::string_view root = trimSpace(line.substr(5, line.size() - 6));
    // The first root line decides even when its path belongs to no site; later ones are not tried.
    return siteOfPath(std::string(root));
  }
  return std::nullopt;
}

Status checkHostNameFree(const std::string& host, const std::string& site) {
  // The site's own name is exempt, since its public directory is expected to exist.
  if (host != site && directoryExists(sitePublicDir(host))) return takenBy(host, host);
  Result<std::string> text = readFileText(nginxSitePath(host), kSiteFileLimit, true);
  if (!text) {
    // A missing file just means the name has none of its own. After any other error the owner is
    // unknown, so the name is refused.
    if (text.error().sysErrno() != ENOENT) return failWrap("read nginx site file of " + host, std::move(text).error());
  } else {
    std::optional<std::string> owner = siteOfNginxText(*text);
    // With no site to name, the message gives the file instead; this refuses the asking site as
    // well.
    if (!owner) return fail("host name " + host + " is already served by " + nginxSitePath(host));
    if (*owner != site) return takenBy(host, *owner);
  }
  // A name can also be served from another name's file: issue_ssl writes
  // "www.<domain>" into the domain's own.
  for (const SiteFile& file : siteFiles(kNginxConfDir)) {
    // The name's own file was judged above, and a site may serve the name from another of its own
    // files.
    if (file.path == nginxSitePath(host) || !file.owner || *file.owner == site) continue;
    if (std::find(file.names.begin(), file.names.end(), host) != file.names.end()) return takenBy(host, *file.owner);
  }
  return {};
}

std::vector<std::string> addedHostNames(const std::string& site) { return addedHostNamesIn(kNginxConfDir, site); }

std::vector<std::string> addedHostNamesIn(std::string_view confDir, const std::string& site) {
  constexpr std::string_view kPrefix = "quillmere-";
  constexpr std::string_view kSuffix = ".conf";
  std::vector<std::string> names;
  std::string dir(confDir);
  std::unique_ptr<DIR, decltype(&::closedir)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return names;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string_view file = e->d_name;
    if (!file.starts_with(kPrefix) || !file.ends_with(kSuffix)) continue;
    // "quillmere-shop.example.conf" has 27 characters; less 10 and 5, the 12 of "shop.example"
    // remain. Prefix and suffix cannot overlap, so the length never goes below zero.
    std::string host(file.substr(kPrefix.size(), file.size() - kPrefix.size() - kSuffix.size()));
    // Only a file named after a host name, as the agent names them.
    if (host == site || !isCanonicalDomain(host)) continue;
    Result<std::string> text = readFileText(dir + "/" + std::string(file), kSiteFileLimit, true);
    if (!text) continue;
    // An empty owner compares unequal to any site, so files without a root line drop out here.
    if (siteOfNginxText(*text) == site) names.push_back(std::move(host));
  }
  // readdir gives no fixed order; sorting makes the result the same from call to call.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qm
