/*
 * Checks the systemd unit that runs a site's backend: its name and path, the start command picked
 * for a runtime, and the full text. The command depends on which programs the PATH holds, so the
 * tests swap the PATH for a temporary directory before asking. The unit text is then built from
 * plain settings and needs no such setup.
 */
#include "sites/managed_runtime_unit.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qm {
namespace {

constexpr const char* kRoot = "/var/www/quillmere/example.com";
constexpr const char* kPublic = "/var/www/quillmere/example.com/public";
// This is the fallback command; it serves the public directory on the same port the site was
// given, so the proxy in front still finds an answer.
constexpr const char* kStaticServer =
    "/usr/bin/env python3 -m http.server 47465 --bind 127.0.0.1 --directory /var/www/quillmere/example.com/public";

// On failure this records the error and returns an empty string, so the caller's comparison fails
// as well and the test can go on to the next runtime.
std::string command(const char* runtime) {
  Result<std::string> c = managedRuntimeCommand("example.com", runtime, kRoot, kPublic, 47465);
  EXPECT_TRUE(c);
  return c ? *c : "";
}

TEST(ManagedRuntimeUnit, Names) {
  EXPECT_EQ(managedRuntimeUnitName("example.com"), "quillmere-site-example.com.service");
  EXPECT_EQ(managedRuntimeUnitPath("www.example.com"), "/etc/systemd/system/quillmere-site-www.example.com.service");
}

TEST(ManagedRuntimeUnit, CommandsWhenProgramsAreInstalled) {
  test::TempDir bin;
  for (const char* p : {"docker", "node", "uvicorn", "gunicorn"}) bin.script(p, "exit 0\n");
  test::ScopedPath path(bin.path().string());
  EXPECT_EQ(command("nginx-docker"),
            "/usr/bin/docker run --rm --name quillmere-example.com -p 127.0.0.1:47465:80 -v "
            "/var/www/quillmere/example.com/public:/usr/share/nginx/html:ro nginx:alpine");
  EXPECT_EQ(command("nginx-nodejs"), "/usr/bin/env node /var/www/quillmere/example.com/server.js");
  EXPECT_EQ(command("nginx-fastapi"), "/usr/bin/env uvicorn app:app --host 127.0.0.1 --port 47465");
  EXPECT_EQ(command("nginx-gunicorn"), "/usr/bin/env gunicorn --bind 127.0.0.1:47465 app:app");
  // This runtime has no program of its own and gets the static server even when the others are
  // installed.
  EXPECT_EQ(command("nginx-reverse-proxy"), kStaticServer);
}

TEST(ManagedRuntimeUnit, StaticServerWhenProgramsAreMissing) {
  test::TempDir bin;
  // A file of the right name without the execute bit must count as missing, so nginx-nodejs falls
  // back too.
  bin.write("node", "not executable", 0644);
  test::ScopedPath path(bin.path().string());
  for (const char* runtime : {"nginx-docker", "nginx-nodejs", "nginx-fastapi", "nginx-gunicorn", "nginx-reverse-proxy"}) {
    EXPECT_EQ(command(runtime), kStaticServer) << runtime;
  }
}

TEST(ManagedRuntimeUnit, UnitText) {
  // The values are given by position, so reordering the struct's fields would silently swap texts
  // such as the root and the public directory.
  ManagedUnitSettings settings{"example.com", "qm_example_com", kRoot, kPublic, 47465,
                       "/usr/bin/env node /var/www/quillmere/example.com/server.js"};
  // The whole text is compared, order and blank lines included. The site's account serves as both
  // user and group, and the port is passed in the environment because the node command does not
  // carry it.
  EXPECT_EQ(managedRuntimeUnitText(settings),
            "[Unit]\n"
            "Description=quillMere managed site runtime for example.com\n"
            "After=network-online.target docker.service\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=qm_example_com\n"
            "Group=qm_example_com\n"
            "WorkingDirectory=/var/www/quillmere/example.com\n"
            "Environment=PORT=47465\n"
            "Environment=PUBLIC_ROOT=/var/www/quillmere/example.com/public\n"
            "ExecStart=/usr/bin/env node /var/www/quillmere/example.com/server.js\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "NoNewPrivileges=true\n"
            "PrivateTmp=true\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

}  // namespace
}  // namespace qm
