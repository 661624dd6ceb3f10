/*
 * Checks how runtime names are normalized, shown to users and sorted into managed and unmanaged.
 * Stored or typed names go through normalizeRuntimeTemplate first, and the known names it returns
 * are what isManagedRuntime is tested with.
 */
#include "sites/runtime_names.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Surrounding blanks, tabs and newlines are removed, but case counts: "static" becomes
// nginx-standalone while "Static" is unknown. Unknown and empty names fall back to nginx-php-fpm,
// so the function has no error result.
TEST(RuntimeNames, Normalize) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" nginx-nodejs ", "nginx-nodejs"},
      {"NGINX-NODEJS", "nginx-php-fpm"},
      {"node", "nginx-php-fpm"},
      {"", "nginx-php-fpm"},
      {"  ", "nginx-php-fpm"},
      {"static", "nginx-standalone"},
      {"\tstatic\n", "nginx-standalone"},
      {"Static", "nginx-php-fpm"},
      {"nginx-standalone", "nginx-standalone"},
      {"nginx-docker", "nginx-docker"},
      {"nginx-fastapi", "nginx-fastapi"},
      {"nginx-gunicorn", "nginx-gunicorn"},
      {"nginx-reverse-proxy", "nginx-reverse-proxy"},
      {"nginx-php-fpm", "nginx-php-fpm"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeRuntimeTemplate(c.in), c.out) << "[" << c.in << "]";
}

// displayRuntime gets the raw name and still maps "static" and unknown names, so it copes with
// input that was not normalized. The proxied runtimes are the managed ones; PHP and static sites
// are not.
TEST(RuntimeNames, DisplayAndManaged) {
  struct Case {
    const char* in;
    const char* display;
    bool managed;
  } cases[] = {
      {"nginx-php-fpm", "Nginx + PHP-FPM", false},
      {"whatever", "Nginx + PHP-FPM", false},
      {"static", "Nginx standalone", false},
      {"nginx-standalone", "Nginx standalone", false},
      {"nginx-docker", "Nginx + Docker", true},
      {"nginx-nodejs", "Nginx + Node.js", true},
      {"nginx-fastapi", "Nginx + FastAPI", true},
      {"nginx-gunicorn", "Nginx + Gunicorn", true},
      {"nginx-reverse-proxy", "Nginx + reverse proxy", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(displayRuntime(c.in), c.display) << c.in;
    EXPECT_EQ(isManagedRuntime(normalizeRuntimeTemplate(c.in)), c.managed) << c.in;
  }
}

}  // namespace
}  // namespace qm
