/*
 * Checks the nginx text generated for a site, byte for byte or by searching it, and how the
 * certificate directory for a site is picked. The site tests fill an NginxSiteSettings, whose
 * runtimeBlock must already have been made by nginxRuntimeBlock or nginxPhpBlock, and hand it to
 * nginxSiteText. The runtime name, port and suspended flag then decide the body of "location /",
 * and a certificate name adds a second server block. The certificate tests lay out directories
 * below a temporary one and ask resolveCertificateLiveNameIn for a name.
 */
#include "sites/nginx_site.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qm {
namespace {

// The dot-file pattern has two halves. The first refuses a leading dot in the first path element,
// as in /.env, but lets /.well-known/ through. The second refuses a dot at the start of a later
// element, so /a/.git matches while /.well-known/acme-challenge/token matches neither half. The
// blank line before the last brace belongs to the expected text: it is what remains when the
// runtime block is empty.
constexpr const char* kNodeSite = R"(server {
    listen 80;
    server_name example.com;
    root /var/www/quillmere/example.com/public;
    disable_symlinks if_not_owner from=$document_root;
    index index.html;

    location /.well-known/acme-challenge/ {
        root /var/www/quillmere-acme;
        default_type "text/plain";
        try_files $uri =404;
    }

    location ~ ^/(?!\.well-known/)\.|^/[^/]*/(?:[^/]*/)*\. {
        return 404;
    }

    location / {
        proxy_pass http://127.0.0.1:47465;
        proxy_http_version 1.1;
        proxy_set_header Host $host;
        proxy_set_header X-Real-IP $remote_addr;
        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
        proxy_set_header X-Forwarded-Proto $scheme;
        proxy_set_header Upgrade $http_upgrade;
        proxy_set_header Connection $quillmere_connection_upgrade;
    }

}
)";

// Port 80 goes on serving the whole site beside port 443 rather than redirecting, so both server
// blocks carry the same locations. The certificate paths use the directory example.com-0001, which
// need not equal a host name.
constexpr const char* kPhpSiteWithCertificate = R"(server {
    listen 80;
    server_name example.com www.example.com;
    root /var/www/quillmere/example.com/public;
    disable_symlinks if_not_owner from=$document_root;
    index index.php index.html index.htm;

    location /.well-known/acme-challenge/ {
        root /var/www/quillmere-acme;
        default_type "text/plain";
        try_files $uri =404;
    }

    location ~ ^/(?!\.well-known/)\.|^/[^/]*/(?:[^/]*/)*\. {
        return 404;
    }

    location / {
        try_files $uri $uri/ /index.html;
    }

    location ~ \.php$ {
        include snippets/fastcgi-php.conf;
        fastcgi_pass unix:/run/php/quillmere-example.com.sock;
    }
}

server {
    listen 443 ssl http2;
    server_name example.com www.example.com;
    root /var/www/quillmere/example.com/public;
    disable_symlinks if_not_owner from=$document_root;
    index index.php index.html index.htm;

    ssl_certificate /etc/letsencrypt/live/example.com-0001/fullchain.pem;
    ssl_certificate_key /etc/letsencrypt/live/example.com-0001/privkey.pem;
    ssl_session_cache shared:quillMereSiteSSL:10m;
    ssl_session_timeout 1d;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_prefer_server_ciphers off;

    location /.well-known/acme-challenge/ {
        root /var/www/quillmere-acme;
        default_type "text/plain";
        try_files $uri =404;
    }

    location ~ ^/(?!\.well-known/)\.|^/[^/]*/(?:[^/]*/)*\. {
        return 404;
    }

    location / {
        try_files $uri $uri/ /index.html;
    }

    location ~ \.php$ {
        include snippets/fastcgi-php.conf;
        fastcgi_pass unix:/run/php/quillmere-example.com.sock;
    }
}
)";

TEST(NginxSite, ProxiedSiteFile) {
  NginxSiteSettings settings;
  settings.hostNames = {"example.com"};
  settings.documentRoot = "/var/www/quillmere/example.com/public";
  settings.port = 47465;
  settings.runtime = "nginx-nodejs";
  settings.runtimeBlock = nginxRuntimeBlock("example.com", "nginx-nodejs");
  // The whole file is compared, so a changed space or blank line in the generator fails here too.
  EXPECT_EQ(nginxSiteText(settings), kNodeSite);
  EXPECT_EQ(nginxSitePath("example.com"), "/etc/nginx/conf.d/quillmere-example.com.conf");
  // The file name comes from a reduced form of the site name: "Shop Site" becomes shop-site, in
  // lower case and with a hyphen for the space.
  EXPECT_EQ(nginxSitePath("Shop Site"), "/etc/nginx/conf.d/quillmere-shop-site.conf");
}

// A site file names $quillmere_connection_upgrade but does not define it, and nginx rejects a
// configuration that uses an unknown variable, so this map has to be in place along with the
// sites. It has its own file because nginx accepts map only at the http level, outside server
// blocks. An empty Upgrade header gives "close", any other value "upgrade".
TEST(NginxSite, ConnectionUpgradeOnlyForUpgradeRequests) {
  EXPECT_EQ(nginxConnectionUpgradeMapPath(), "/etc/nginx/conf.d/quillmere-connection-upgrade.conf");
  EXPECT_EQ(nginxConnectionUpgradeMap(),
            "map $http_upgrade $quillmere_connection_upgrade {\n"
            "    default upgrade;\n"
            "    '' close;\n"
            "}\n");
  // The body ends at the semicolon without a newline; whoever places it inside the location has to
  // add one.
  EXPECT_TRUE(nginxLocationBlock(false, "nginx-nodejs", 1).ends_with(
      "\n        proxy_set_header Connection $quillmere_connection_upgrade;"));
}

TEST(NginxSite, PhpSiteWithHttpsBlock) {
  NginxSiteSettings settings;
  settings.hostNames = {"example.com", "www.example.com"};
  settings.documentRoot = "/var/www/quillmere/example.com/public";
  settings.runtime = "nginx-php-fpm";
  settings.runtimeBlock = nginxPhpBlock("/run/php/quillmere-example.com.sock");
  // A non-empty name is what brings in the port 443 block. It is the directory name below live,
  // used as given and not derived from hostNames.
  settings.certificateLive = "example.com-0001";
  EXPECT_EQ(nginxSiteText(settings), kPhpSiteWithCertificate);

  // Where nginx takes the http2 directive, the listen line loses its
  // parameter and the directive opens the certificate lines; nothing else moves.
  settings.http2Directive = true;
  std::string expected(kPhpSiteWithCertificate);
  // Only the 443 block contains this line, so a single replacement is enough to adapt the expected
  // text.
  const std::string oldListen = "    listen 443 ssl http2;\n";
  const std::size_t at = expected.find(oldListen);
  // Stops the test here because replace() throws when given npos as its position.
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, oldListen.size(), "    listen 443 ssl;\n");
  const std::string certificate = "    ssl_certificate /etc/letsencrypt/live/example.com-0001/fullchain.pem;\n";
  // The position is looked up after the replacement above, which shortened the text; an offset
  // taken earlier would point to the wrong place.
  expected.insert(expected.find(certificate), "    http2 on;\n");
  EXPECT_EQ(nginxSiteText(settings), expected);
}

// Counts matches that don't overlap, since each search resumes behind the previous match: "aa"
// occurs once in "aaa". The needle must not be empty, or the search would never advance and the
// loop would not end.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Links a tenant places below the document root are followed only when link
// and target share an owner, in every server block of every kind of site; the
// document root itself (a release link owned by root) is not checked.
TEST(NginxSite, TenantLinksNeedTheTargetsOwner) {
  // A release layout, where the document root passes through the "current" element instead of
  // lying directly in the site's directory.
  const std::string releaseRoot = "/var/www/quillmere/example.com/.quillmere/current/public";
  struct Case {
    const char* runtime;
    bool suspended;
    const char* certificate;
  };
  const Case cases[] = {
      {"nginx-php-fpm", false, ""},       {"nginx-php-fpm", true, "example.com"},
      {"nginx-standalone", false, ""},    {"nginx-nodejs", false, "example.com-0001"},
      {"nginx-reverse-proxy", true, ""},
  };
  for (const Case& c : cases) {
    NginxSiteSettings settings;
    settings.hostNames = {"example.com"};
    settings.documentRoot = releaseRoot;
    settings.suspended = c.suspended;
    settings.port = 47465;
    settings.runtime = c.runtime;
    settings.runtimeBlock = nginxRuntimeBlock("example.com", c.runtime);
    settings.certificateLive = c.certificate;
    const std::string text = nginxSiteText(settings);
    // Joins the directive to the root line before it and the index line after it, so it has to
    // stand at server level. The text stops after "index " because the list of index files depends
    // on the runtime.
    const std::string head = "    server_name example.com;\n    root " + releaseRoot +
                             ";\n    disable_symlinks if_not_owner from=$document_root;\n    index ";
    // Looks at the first character of the name: "" gives one server block, "example.com" gives
    // two.
    const std::size_t servers = *c.certificate ? 2 : 1;
    EXPECT_EQ(occurrences(text, "server {\n"), servers) << text;
    EXPECT_EQ(occurrences(text, head), servers) << text;
    // Counting the bare word as well shows that no location block repeats the directive with other
    // values.
    EXPECT_EQ(occurrences(text, "disable_symlinks"), servers) << text;
  }
}

// Every server block of every kind of site refuses paths with an element
// that starts with a dot (404), and does so before any other regular
// expression location (the PHP one), where the first match wins.
TEST(NginxSite, DotFilesAreRefusedFirstEverywhere) {
  // The four leading spaces matter, as the position check below counts on them.
  const std::string refusal =
      "    location ~ ^/(?!\\.well-known/)\\.|^/[^/]*/(?:[^/]*/)*\\. {\n        return 404;\n    }\n";
  struct Case {
    const char* title;
    const char* runtime;
    bool suspended;
    const char* certificate;
  };
  const Case cases[] = {
      {"PHP", "nginx-php-fpm", false, ""},
      {"PHP over HTTPS", "nginx-php-fpm", false, "example.com"},
      {"suspended PHP", "nginx-php-fpm", true, ""},
      {"static files", "nginx-standalone", false, ""},
      {"proxied app", "nginx-nodejs", false, ""},
      {"proxied app over HTTPS", "nginx-reverse-proxy", false, "example.com-0001"},
      {"suspended app over HTTPS", "nginx-docker", true, "example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    NginxSiteSettings settings;
    settings.hostNames = {"example.com"};
    settings.documentRoot = "/var/www/quillmere/example.com/public";
    settings.suspended = c.suspended;
    settings.port = 47465;
    settings.runtime = c.runtime;
    settings.runtimeBlock = nginxRuntimeBlock("example.com", c.runtime);
    settings.certificateLive = c.certificate;
    const std::string text = nginxSiteText(settings);
    const std::size_t servers = *c.certificate ? 2 : 1;
    EXPECT_EQ(occurrences(text, refusal), servers) << text;
    // In each server block the refusal is the first regular expression.
    for (std::size_t start = text.find("server {\n"); start != std::string::npos;
         start = text.find("server {\n", start + 1)) {
      // Searching from the start of the current server block finds the first regular expression
      // location at or after it.
      const std::size_t firstRegex = text.find("location ~", start);
      // The refusal text begins with four spaces of indentation, so its "location ~" lies 4
      // characters further on. If the refusal were absent, npos + 4 would wrap around to 3 and the
      // comparison would still fail.
      EXPECT_EQ(firstRegex, text.find(refusal, start) + 4) << text;
      // The " {" in the search text keeps it from matching "location
      // /.well-known/acme-challenge/".
      EXPECT_LT(text.find(refusal, start), text.find("    location / {", start)) << text;
    }
  }
}

TEST(NginxSite, LocationBlocks) {
  // The doubled backslash puts a literal \n into the nginx file, where nginx itself turns it into
  // a line break in the response.
  const std::string suspended = "        return 503 \"Site suspended by quillMere\\n\";";
  const std::string statics = "        try_files $uri $uri/ /index.html;";
  for (const char* runtime : {"nginx-php-fpm", "nginx-standalone", "nginx-nodejs", "nginx-docker",
                              "nginx-reverse-proxy"}) {
    // Suspension outranks the runtime: even PHP and static sites, which otherwise serve files,
    // answer 503.
    EXPECT_EQ(nginxLocationBlock(true, runtime, 47465), suspended) << runtime;
  }
  // The port plays no part for PHP and static sites, so 0 and 47465 give the same text.
  EXPECT_EQ(nginxLocationBlock(false, "nginx-php-fpm", 0), statics);
  EXPECT_EQ(nginxLocationBlock(false, "nginx-standalone", 47465), statics);
  // Zero and negative ports count as unset and fall back to 3000.
  for (int port : {0, -5}) {
    std::string body = nginxLocationBlock(false, "nginx-fastapi", port);
    EXPECT_TRUE(body.starts_with("        proxy_pass http://127.0.0.1:3000;\n")) << body;
  }
  // Port 1 is the smallest value that is kept, which fixes the boundary of the fallback.
  EXPECT_TRUE(nginxLocationBlock(false, "nginx-gunicorn", 1).starts_with("        proxy_pass http://127.0.0.1:1;\n"));
}

TEST(NginxSite, RuntimeBlockOnlyForPhp) {
  for (const char* runtime : {"nginx-standalone", "nginx-nodejs", "nginx-docker", "nginx-fastapi",
                              "nginx-gunicorn", "nginx-reverse-proxy"}) {
    EXPECT_EQ(nginxRuntimeBlock("example.com", runtime), "") << runtime;
  }
  // The site socket does not exist here: the block names it all the same,
  // never the distribution's default pool.
  EXPECT_EQ(nginxRuntimeBlock("example.com", "nginx-php-fpm"),
            "\n    location ~ \\.php$ {\n        include snippets/fastcgi-php.conf;\n"
            "        fastcgi_pass unix:/run/php/quillmere-example.com.sock;\n    }");
}

TEST(NginxSite, CertificateLiveName) {
  test::TempDir live;
  // A directory counts as a certificate once it holds fullchain.pem; the content "cert" shows that
  // the file isn't parsed.
  auto certificate = [&](const std::string& dir) { live.write(dir + "/fullchain.pem", "cert"); };
  const std::string root = live.path().string();

  // Nothing there: the safe name itself.
  EXPECT_EQ(resolveCertificateLiveNameIn(root, "Example.com"), "example.com");

  certificate("example.com-0001");
  certificate("example.com-0002");
  live.write("example.com-0003/privkey.pem", "key only");  // no fullchain: not a candidate
  certificate("example.com-0002 x;");                       // not a plain word: never written into nginx
  certificate("other.com-0009");
  // Of the usable copies 0001 and 0002 the higher number wins, while 0003 drops out for lack of a
  // fullchain.pem.
  EXPECT_EQ(resolveCertificateLiveNameIn(root, "example.com"), "example.com-0002");

  certificate("example.com");
  // The plain name beats the numbered copies as soon as it has a certificate, although 0002 is
  // still there.
  EXPECT_EQ(resolveCertificateLiveNameIn(root, "example.com"), "example.com");
  EXPECT_EQ(resolveCertificateLiveNameIn(root, "other.com"), "other.com-0009");
}

// A copy is the site's name, a hyphen and at least four digits, with nothing after them. Numbers
// are compared by value: as text "9999" sorts after "10000", yet a.com-10000 must win. If no
// directory qualifies, the answer is the plain name.
TEST(NginxSite, CertificateLineageTakesOnlyCertbotCopies) {
  struct Case {
    std::string title;
    std::vector<std::string> lives;
    std::string want;
  } cases[] = {
      {"another site's certificate that begins with the name", {"a.com-shop.net"}, "a.com"},
      {"another site's next to a copy", {"a.com-0001", "a.com-shop.net", "a.com-zzz.org"}, "a.com-0001"},
      {"a word after the digits", {"a.com-0001x"}, "a.com"},
      {"fewer than four digits", {"a.com-1", "a.com-001"}, "a.com"},
      {"a suffix with a dot", {"a.com-0001.b.net"}, "a.com"},
      {"the highest number, not the last name", {"a.com-9999", "a.com-10000"}, "a.com-10000"},
      {"a longer name of another site", {"a.com-0001", "aa.com-0005", "a.com.evil-0009"}, "a.com-0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A new directory for each case keeps the certificates of one row from being candidates in the
    // next.
    test::TempDir live;
    for (const std::string& dir : c.lives) live.write(dir + "/fullchain.pem", "cert");
    EXPECT_EQ(resolveCertificateLiveNameIn(live.path().string(), "a.com"), c.want);
  }
}

}  // namespace
}  // namespace qm
