// The one nginx file of a site: server names, document root, links below the
// document root followed only to files of the link's owner, the shared ACME
// challenge location, then static files, PHP through the site's pool, or a
// proxy to the local application port, or the suspension answer; optionally
// the same block again for HTTPS. Written whole, validated, then nginx reloads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm {

inline constexpr std::string_view kNginxConfDir = "/etc/nginx/conf.d";
inline constexpr std::string_view kAcmeWebroot = "/var/www/quillmere-acme";
inline constexpr std::string_view kLetsEncryptLiveDir = "/etc/letsencrypt/live";

// "/etc/nginx/conf.d/quillmere-<safe file part>.conf".
std::string nginxSitePath(std::string_view domain);

// The shared file that gives proxied sites "Connection: upgrade" only for
// upgrade requests (a name no site file can have: it has no dot).
std::string nginxConnectionUpgradeMapPath();
std::string nginxConnectionUpgradeMap();

// The inside of "location /": the 503 line, the proxy lines (port 3000 when
// port < 1) or the static try_files line, indented by eight blanks.
std::string nginxLocationBlock(bool suspended, std::string_view normalRuntime, int port);
// Empty, or for the PHP runtime an empty line and the PHP location.
std::string nginxRuntimeBlock(std::string_view domain, std::string_view normalRuntime);
// The PHP location for a given FastCGI socket, preceded by an empty line.
std::string nginxPhpBlock(std::string_view socket);
// The site's own pool socket, also while it does not exist yet.
std::string nginxPhpSocket(std::string_view domain);

// The live directory name for a certificate: the name itself when it holds
// fullchain.pem, else the highest of certbot's "<name>-NNNN" copies that
// does; never another name that merely begins with "<name>-".
std::string resolveCertificateLiveName(std::string_view name);
std::string resolveCertificateLiveNameIn(std::string_view liveDir, std::string_view name);

struct NginxSiteSettings {
  std::vector<std::string> hostNames;
  std::string documentRoot;
  bool suspended = false;
  int port = 0;
  std::string runtime;          // normal runtime name
  std::string runtimeBlock;     // from nginxRuntimeBlock
  std::string certificateLive;  // empty: HTTP only
  // nginx 1.25.1 and later: "http2 on;" (the listen parameter warns there).
  bool http2Directive = false;
};

// Whether the installed nginx takes the "http2" directive.
bool nginxTakesHttp2Directive();

// The file text, line for line. Every server block refuses links whose owner
// differs from their target's below the document root (not in it, so a
// root-owned link to the live release still serves).
std::string nginxSiteText(const NginxSiteSettings& settings);

// Writes the site file of the domain, validates nginx's whole configuration
// and reloads it. A file that fails validation is taken back out again.
Status writeNginxSite(std::string_view domain, const std::vector<std::string>& hostNames,
                      std::string_view documentRoot, bool suspended, int port, std::string_view runtime,
                      std::string_view certificateName);

}  // namespace qm
