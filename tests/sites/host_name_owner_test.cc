/*
 * Checks how nginx files are read back to tell which site a host name belongs to. The site comes
 * from the root line and the names from the server_name lines. Combining the two over a directory
 * of files gives the extra host names that serve a given site.
 */
#include "sites/host_name_owner.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qm {
namespace {

// The site is the path component right after /var/www/quillmere/, so a public directory and a
// release directory both lead to b.example. The ACME root shares the leading text but not the
// slash after it, so it names no site.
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
    // Comparing optionals keeps "no site" apart from a site with an empty name.
    EXPECT_EQ(siteOfNginxText(c.text), c.want);
  }
}

// Builds a server block with the ACME location included, so that the directory tests also meet a
// second root line that must not be taken for the site's.
std::string siteFile(const std::string& names, const std::string& root) {
  return "server {\n    listen 80;\n    server_name " + names + ";\n    root " + root +
         ";\n    location /.well-known/acme-challenge/ {\n        root /var/www/quillmere-acme;\n    }\n}\n";
}

TEST(HostNameOwner, ServerNamesOfBothBlocks) {
  std::string text = siteFile("a.example www.a.example", "/var/www/quillmere/a.example/public") + "\n" +
                     siteFile("a.example www.a.example", "/var/www/quillmere/a.example/public");
  // Both blocks carry the same two names, and the result lists each once, in the order written.
  EXPECT_EQ(serverNamesOfNginxText(text), (std::vector<std::string>{"a.example", "www.a.example"}));
  EXPECT_TRUE(serverNamesOfNginxText("server {\n    listen 80;\n}\n").empty());
}

TEST(HostNameOwner, AddedNamesAreTheFilesOfOtherNamesServingTheSite) {
  test::TempDir conf;
  const std::string a = "/var/www/quillmere/a.example/public";
  // This is the site's own file, and its name must not come back as an added one.
  conf.write("quillmere-a.example.conf", siteFile("a.example", a));
  conf.write("quillmere-www.a.example.conf", siteFile("www.a.example", a));
  conf.write("quillmere-shop.a.example.conf", siteFile("shop.a.example", a));
  conf.write("quillmere-b.example.conf", siteFile("b.example", "/var/www/quillmere/b.example/public"));
  conf.write("quillmere-www.b.example.conf", siteFile("www.b.example", "/var/www/quillmere/b.example/public"));
  // A name pointing at a release directory still belongs to a.example, since only the site part of
  // its root counts.
  conf.write("quillmere-deployed.a.example.conf",
             siteFile("deployed.a.example", "/var/www/quillmere/a.example/.quillmere/deployments/r1"));
  // This file and the next two serve the same root as the good ones, so only their file names can
  // keep them out: a wrong ending, a wrong prefix and a space in the host name.
  conf.write("quillmere-a.example.conf.bak", siteFile("old.a.example", a));  // not a site file name
  conf.write("other-x.example.conf", siteFile("x.example", a));              // not the agent's
  conf.write("quillmere-bad name.conf", siteFile("bad", a));                 // no host name
  // The files are written in another order than expected here, so the result has to be sorted
  // rather than follow the directory's order.
  EXPECT_EQ(addedHostNamesIn(conf.path().string(), "a.example"),
            (std::vector<std::string>{"deployed.a.example", "shop.a.example", "www.a.example"}));
  EXPECT_EQ(addedHostNamesIn(conf.path().string(), "b.example"), (std::vector<std::string>{"www.b.example"}));
  EXPECT_TRUE(addedHostNamesIn(conf.path().string(), "c.example").empty());
  // A missing directory gives an empty list, the same as a site without added names.
  EXPECT_TRUE(addedHostNamesIn(conf.path().string() + "/missing", "a.example").empty());
}

}  // namespace
}  // namespace qm
