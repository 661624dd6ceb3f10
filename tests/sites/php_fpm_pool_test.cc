#include "sites/php_fpm_pool.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qm {
namespace {

TEST(PhpFpmPool, PoolFileText) {
  PhpPoolSettings settings{sitePhpPoolName("example.com"), "qm_example_com", sitePhpSocket("example.com"),
                   "/var/www/quillmere/example.com/public"};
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
            "php_admin_value[open_basedir] = /var/www/quillmere/example.com:/tmp\n"
            "php_admin_value[upload_tmp_dir] = /tmp\n"
            "php_admin_value[session.save_path] = /tmp\n"
            "chdir = /var/www/quillmere/example.com/public\n");
}

TEST(PhpFpmPool, DefaultsPreferTheNewestInstalledVersion) {
  test::TempDir etc;
  const std::string root = etc.path().string();
  PhpFpmDefaults none = phpFpmDefaultsIn(root);
  EXPECT_EQ(none.socket, "");
  EXPECT_EQ(none.poolDir, "");
  EXPECT_EQ(none.version, "");

  std::filesystem::create_directories(etc.path() / "8.1/fpm/pool.d");
  std::filesystem::create_directories(etc.path() / "8.2/fpm/pool.d");
  etc.write("8.3/fpm/pool.d", "a file, not a directory");
  PhpFpmDefaults d = phpFpmDefaultsIn(root);
  EXPECT_EQ(d.version, "8.2");
  EXPECT_EQ(d.poolDir, root + "/8.2/fpm/pool.d");
  EXPECT_EQ(d.socket, "/run/php/php8.2-fpm.sock");
}

}  // namespace
}  // namespace qm
