/*
 * Checks the PHP-FPM pool file written for a site and the search for the installed PHP version. A
 * PhpPoolSettings with the pool name, user, socket, document root and site root goes into
 * phpFpmPoolText, which works out the folder settings from the last two. The version tests build a
 * small tree of <version>/fpm/pool.d directories and pass its root to phpFpmDefaultsIn.
 */
#include "sites/php_fpm_pool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qm {
namespace {

TEST(PhpFpmPool, PoolFileText) {
  // The fields are filled by position, so the document root has to come before the site root; both
  // are plain paths and a swap would still compile.
  PhpPoolSettings settings{sitePhpPoolName("example.com"), "qm_example_com", sitePhpSocket("example.com"),
                           "/var/www/quillmere/example.com/public", "/var/www/quillmere/example.com"};
  EXPECT_EQ(phpFpmPoolText(settings),
            "[quillmere-example.com]\n"
            "user = qm_example_com\n"
            "group = qm_example_com\n"
            "listen = /run/php/quillmere-example.com.sock\n"
            "listen.owner = www-data\n"
            "listen.group = www-data\n"
            "listen.mode = 0660\n"
            "pm = ondemand\n"
            "pm.max_children = 8\n"
            "pm.process_idle_timeout = 20s\n"
            "pm.max_requests = 500\n"
            "php_admin_value[open_basedir] = /var/www/quillmere/example.com:/var/www/quillmere/example.com/sessions:"
            "/var/www/quillmere/example.com/tmp\n"
            "php_admin_value[upload_tmp_dir] = /var/www/quillmere/example.com/tmp\n"
            "php_admin_value[session.save_path] = /var/www/quillmere/example.com/sessions\n"
            "chdir = /var/www/quillmere/example.com/public\n"
            "php_admin_value[sys_temp_dir] = /var/www/quillmere/example.com/tmp\n"
            "php_admin_value[session.gc_probability] = 1\n"
            "php_admin_value[session.gc_divisor] = 100\n"
            "php_admin_value[session.gc_maxlifetime] = 1440\n");
}

// Sessions, uploads and temporary files go to the site's private folders
// whatever the document root (a public directory, a release deeper down),
// and never to the shared /tmp.
TEST(PhpFpmPool, PrivateFoldersOfTheSite) {
  // The first basedir entry is the parent of the document root, not the site root. For
  // deployments/r1/public it is deployments/r1, so the code of a release can reach files beside
  // its public directory but not other releases. Sessions and tmp follow from the site root and
  // therefore have to be listed separately. A trailing slash on either path must not change the
  // result.
  struct Case {
    const char* title;
    const char* documentRoot;
    const char* siteRoot;
    const char* basedir;
  } cases[] = {
      {"the public directory", "/var/www/quillmere/a.com/public", "/var/www/quillmere/a.com",
       "/var/www/quillmere/a.com:/var/www/quillmere/a.com/sessions:/var/www/quillmere/a.com/tmp"},
      {"a release", "/var/www/quillmere/a.com/.quillmere/deployments/r1/public", "/var/www/quillmere/a.com",
       "/var/www/quillmere/a.com/.quillmere/deployments/r1:/var/www/quillmere/a.com/sessions:"
       "/var/www/quillmere/a.com/tmp"},
      {"an added name serving its parent's files", "/var/www/quillmere/a.com/public/", "/var/www/quillmere/a.com/",
       "/var/www/quillmere/a.com:/var/www/quillmere/a.com/sessions:/var/www/quillmere/a.com/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::string text = phpFpmPoolText({"quillmere-a.com", "qm_a_com", "/run/php/quillmere-a.com.sock",
                                       c.documentRoot, c.siteRoot});
    // The newline on both sides makes this match a whole line, so an extra directory at the end of
    // the list would fail.
    EXPECT_NE(text.find("\nphp_admin_value[open_basedir] = " + std::string(c.basedir) + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\nphp_admin_value[session.save_path] = /var/www/quillmere/a.com/sessions\n"),
              std::string::npos);
    EXPECT_NE(text.find("\nphp_admin_value[upload_tmp_dir] = /var/www/quillmere/a.com/tmp\n"), std::string::npos);
    EXPECT_NE(text.find("\nphp_admin_value[sys_temp_dir] = /var/www/quillmere/a.com/tmp\n"), std::string::npos);
    // The site's own folder also ends in /tmp, so the search includes the character before it:
    // ":/tmp" and "= /tmp" match only a path that starts there.
    EXPECT_EQ(text.find(":/tmp"), std::string::npos) << text;
    EXPECT_EQ(text.find("= /tmp"), std::string::npos) << text;
  }
  EXPECT_EQ(sitePhpSessionDir("/var/www/quillmere/a.com"), "/var/www/quillmere/a.com/sessions");
  EXPECT_EQ(sitePhpTempDir("/var/www/quillmere/a.com/"), "/var/www/quillmere/a.com/tmp");
}

TEST(PhpFpmPool, DefaultsPreferTheNewestInstalledVersion) {
  test::TempDir etc;
  const std::string root = etc.path().string();
  // With no version installed the fields are empty strings; this is not reported as an error.
  PhpFpmDefaults none = phpFpmDefaultsIn(root);
  EXPECT_EQ(none.socket, "");
  EXPECT_EQ(none.poolDir, "");
  EXPECT_EQ(none.version, "");

  std::filesystem::create_directories(etc.path() / "8.1/fpm/pool.d");
  std::filesystem::create_directories(etc.path() / "8.2/fpm/pool.d");
  // Were a plain file accepted as pool.d, 8.3 would win here instead of 8.2.
  etc.write("8.3/fpm/pool.d", "a file, not a directory");
  PhpFpmDefaults d = phpFpmDefaultsIn(root);
  EXPECT_EQ(d.version, "8.2");
  EXPECT_EQ(d.poolDir, root + "/8.2/fpm/pool.d");
  // The socket path is put together from the version; the test creates no socket.
  EXPECT_EQ(d.socket, "/run/php/php8.2-fpm.sock");

  // Debian 13 has 8.4 only; a later release or a backport may add 8.5.
  std::filesystem::create_directories(etc.path() / "8.4/fpm/pool.d");
  // The directory is read again on each call, so a version added between two calls is picked up by
  // the second.
  EXPECT_EQ(phpFpmDefaultsIn(root).version, "8.4");
  std::filesystem::create_directories(etc.path() / "8.5/fpm/pool.d");
  EXPECT_EQ(phpFpmDefaultsIn(root).socket, "/run/php/php8.5-fpm.sock");
}

}  // namespace
}  // namespace qm
