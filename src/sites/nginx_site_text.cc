#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "host/program_version.h"
#include "sites/nginx_site.h"
#include "sites/php_fpm_pool.h"
#include "sites/runtime_names.h"
#include "core/site_identity.h"
#include "sites/text_template.h"

namespace qm {
namespace {

// The number of a certbot copy "<name>-NNNN" (four digits or more), none for
// any other directory name.
std::optional<unsigned long long> certbotCopyNumber(std::string_view live, std::string_view name) {
  if (!live.starts_with(name) || live.size() < name.size() + 5 || live[name.size()] != '-') return std::nullopt;
  std::string_view digits = live.substr(name.size() + 1);
  if (digits.size() > 18) return std::nullopt;
  unsigned long long number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned long long>(c - '0');
  }
  return number;
}

// The HTTP server block; the HTTPS block is the same with the listen line and
// the certificate lines changed.
//
// www-data reads every site, so a link that a tenant places in its public
// directory must not reach another site's files or the system's: a link is
// followed only when it and its target have the same owner. The document
// root's own components (a root-owned link to the live release) are exempt.
//
// No path with an element that starts with a dot is served (.env, .git/,
// .htaccess, .user.ini, a release's .env.production behind a proxied app),
// whatever the runtime; only /.well-known/ itself is, for ACME and its
// neighbours, though nothing hidden below it. Regular-expression locations
// are tried in order and the first match wins: this one stands before the
// PHP location. 404, so a probe does not even learn that the file exists.
constexpr std::string_view kServerBlock =
    "server {\n"
    "    listen {};\n"
    "    server_name {};\n"
    "    root {};\n"
    "    disable_symlinks if_not_owner from=$document_root;\n"
    "{}\n"
    "\n"
    "{}"
    "    location /.well-known/acme-challenge/ {\n"
    "        root /var/www/quillmere-acme;\n"
    "        default_type \"text/plain\";\n"
    "        try_files $uri =404;\n"
    "    }\n"
    "\n"
    "    location ~ ^/(?!\\.well-known/)\\.|^/[^/]*/(?:[^/]*/)*\\. {\n"
    "        return 404;\n"
    "    }\n"
    "\n"
    "    location / {\n"
    "{}\n"
    "    }\n"
    "{}\n"
    "}\n";

constexpr std::string_view kCertificateLines =
    "    ssl_certificate /etc/letsencrypt/live/{}/fullchain.pem;\n"
    "    ssl_certificate_key /etc/letsencrypt/live/{}/privkey.pem;\n"
    "    ssl_session_cache shared:quillMereSiteSSL:10m;\n"
    "    ssl_session_timeout 1d;\n"
    "    ssl_protocols TLSv1.2 TLSv1.3;\n"
    "    ssl_prefer_server_ciphers off;\n"
    "\n";

constexpr std::string_view kPhpIndex = "    index index.php index.html index.htm;";
constexpr std::string_view kPlainIndex = "    index index.html;";

constexpr std::string_view kSuspendedBody = "        return 503 \"Site suspended by quillMere\\n\";";
constexpr std::string_view kStaticBody = "        try_files $uri $uri/ /index.html;";
constexpr std::string_view kProxyBody =
    "        proxy_pass http://127.0.0.1:{};\n"
    "        proxy_http_version 1.1;\n"
    "        proxy_set_header Host $host;\n"
    "        proxy_set_header X-Real-IP $remote_addr;\n"
    "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
    "        proxy_set_header X-Forwarded-Proto $scheme;\n"
    "        proxy_set_header Upgrade $http_upgrade;\n"
    "        proxy_set_header Connection $quillmere_connection_upgrade;";

// "Connection: upgrade" only when the client asks for an upgrade: sent on
// every request it makes backends such as uvicorn refuse plain requests
// ("Unsupported upgrade request"). Shared by all site files.
constexpr std::string_view kConnectionUpgradeMap =
    "map $http_upgrade $quillmere_connection_upgrade {\n"
    "    default upgrade;\n"
    "    '' close;\n"
    "}\n";

constexpr std::string_view kPhpLocation =
    "\n"
    "    location ~ \\.php$ {\n"
    "        include snippets/fastcgi-php.conf;\n"
    "        fastcgi_pass unix:{};\n"
    "    }";

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string serverBlock(const NginxSiteSettings& settings, std::string_view listen, std::string_view certificateLines) {
  std::string_view index = settings.runtime == kRuntimePhpFpm ? kPhpIndex : kPlainIndex;
  return fillTemplate(kServerBlock, {listen, join(settings.hostNames, " "), settings.documentRoot, index, certificateLines,
                                     nginxLocationBlock(settings.suspended, settings.runtime, settings.port), settings.runtimeBlock});
}

}  // namespace

std::string nginxConnectionUpgradeMapPath() {
  return std::string(kNginxConfDir) + "/quillmere-connection-upgrade.conf";
}

std::string nginxConnectionUpgradeMap() { return std::string(kConnectionUpgradeMap); }

std::string nginxSitePath(std::string_view domain) {
  return std::string(kNginxConfDir) + "/quillmere-" + safeFilePart(domain) + ".conf";
}

std::string nginxLocationBlock(bool suspended, std::string_view normalRuntime, int port) {
  if (suspended) return std::string(kSuspendedBody);
  if (isManagedRuntime(normalRuntime)) return fillTemplate(kProxyBody, {std::to_string(port < 1 ? 3000 : port)});
  return std::string(kStaticBody);
}

std::string nginxPhpBlock(std::string_view socket) { return fillTemplate(kPhpLocation, {socket}); }

// Always the site's own pool: the distribution's default pool runs as
// www-data, which reads every site.
std::string nginxPhpSocket(std::string_view domain) { return sitePhpSocket(domain); }

std::string nginxRuntimeBlock(std::string_view domain, std::string_view normalRuntime) {
  if (normalRuntime != kRuntimePhpFpm) return "";
  return nginxPhpBlock(nginxPhpSocket(domain));
}

std::string resolveCertificateLiveNameIn(std::string_view liveDir, std::string_view name) {
  std::string s = safeFilePart(name);
  std::string dir(liveDir);
  if (exists(dir + "/" + s + "/fullchain.pem")) return s;

  // Only certbot's own copies, "<name>-0001" and on: "<name>-<anything>"
  // would take "a.com-shop.net", another site's certificate, for a.com.
  glob_t found{};
  std::string pattern = dir + "/" + s + "-*/fullchain.pem";
  std::string best;
  unsigned long long bestNumber = 0;
  if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) {
      std::string path = found.gl_pathv[i];
      std::string parent = path.substr(0, path.rfind('/'));
      std::string live = parent.substr(parent.rfind('/') + 1);
      std::optional<unsigned long long> number = certbotCopyNumber(live, s);
      if (number && (best.empty() || *number > bestNumber)) {
        best = live;
        bestNumber = *number;
      }
    }
  }
  ::globfree(&found);
  return best.empty() ? s : best;
}

bool nginxTakesHttp2Directive() {
  std::optional<ProgramVersion> version = installedProgramVersion("nginx", {"-v"}, "nginx/");
  return version && *version >= ProgramVersion{1, 25, 1};
}

std::string resolveCertificateLiveName(std::string_view name) {
  return resolveCertificateLiveNameIn(kLetsEncryptLiveDir, name);
}

std::string nginxSiteText(const NginxSiteSettings& settings) {
  std::string text = serverBlock(settings, "80", "");
  if (!settings.certificateLive.empty()) {
    text += "\n";
    std::string certificate = fillTemplate(kCertificateLines, {settings.certificateLive, settings.certificateLive});
    if (settings.http2Directive) {
      text += serverBlock(settings, "443 ssl", "    http2 on;\n" + certificate);
    } else {
      text += serverBlock(settings, "443 ssl http2", certificate);
    }
  }
  return text;
}

}  // namespace qm
