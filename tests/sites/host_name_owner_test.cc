#include "sites/host_name_owner.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(HostNameOwner, SiteOfTheServerRootLine) {
  struct Case {
    std::string title, text;
    std::optional<std::string> want;
  } cases[] = {
      {"a site's own file",
       "server {\n    listen 80;\n    server_name b.example;\n    root /var/www/quillmere/b.example/public;\n"
       "    location /.well-known/acme-challenge/ {\n        root /var/www/quillmere-acme;\n    }\n}\n",
       "b.example"},
      {"a live release", "server {\n    root /var/www/quillmere/b.example/.quillmere/deployments/r1/dist;\n}\n",
       "b.example"},
      {"only the ACME root", "server {\n        root /var/www/quillmere-acme;\n}\n", std::nullopt},
      {"a root outside the sites", "server {\n    root /srv/www;\n}\n", std::nullopt},
      {"no root at all", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(siteOfNginxText(c.text), c.want);
  }
}

}  // namespace
}  // namespace qm
