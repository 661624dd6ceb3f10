// The PHP-FPM pool of a PHP site: the PHP version the host has, the pool file
// (site user, private socket for nginx's group, confined to the document
// root's parent and the site's private session and temporary folders), its
// validation and the reload of PHP-FPM.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

inline constexpr std::string_view kPhpConfigDir = "/etc/php";

struct PhpFpmDefaults {
  std::string socket;   // "/run/php/php<V>-fpm.sock"
  std::string poolDir;  // "/etc/php/<V>/fpm/pool.d"
  std::string version;  // "8.3", "8.2" or "8.1"; all empty when none is installed
};

// The first of 8.3, 8.2, 8.1 whose pool directory exists.
PhpFpmDefaults phpFpmDefaults();
// The same below another configuration root (tests).
PhpFpmDefaults phpFpmDefaultsIn(std::string_view phpConfigDir);

// "quillmere-" + safe file part of the domain.
std::string sitePhpPoolName(std::string_view domain);
std::string sitePhpSocket(std::string_view domain);

// The site's PHP session folder and its temporary (upload) folder.
std::string sitePhpSessionDir(std::string_view siteRoot);
std::string sitePhpTempDir(std::string_view siteRoot);

struct PhpPoolSettings {
  std::string poolName;
  std::string user;
  std::string socket;
  std::string documentRoot;
  std::string siteRoot;  // holds the private folders; the document root may lie deeper (a release)
};

// The pool file, line for line; open_basedir is the document root's parent
// and the site's two private folders.
std::string phpFpmPoolText(const PhpPoolSettings& settings);

// Writes, validates and loads the pool of the domain (canonical) serving the
// document root; the site user derived from the domain is created when missing.
// Without an installed PHP version nothing happens.
Status ensureSitePHPFpmPool(std::string_view domain, std::string_view documentRoot);

// Writes every pool whose document root lies in the site again (its own and
// those of names added to it), for the account that now holds the files.
Status refreshSitePHPFpmPools(std::string_view site);

// The document root of a pool file's text (its chdir line), "" without one.
std::string phpPoolDocumentRoot(std::string_view poolText);

}  // namespace qm
