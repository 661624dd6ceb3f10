/*
 * Checks how a site's domain and the file paths inside it are derived: normalizing a domain,
 * turning a name into a directory under /var/www/quillmere, picking the domain from a payload, and
 * confining a relative path to the public directory. Most cases are tables of text in and text
 * out, where an empty error means success. The last test builds real directories and symlinks,
 * because confinement also depends on where links lead.
 */
#include "core/site_identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qm {
namespace {

TEST(SiteIdentity, NormalizeDomain) {
  struct Case {
    std::string in, out, error;
  } cases[] = {
      {"  HTTPS://Example.COM/some/page  ", "example.com", ""},
      {"http://https://example.com", "example.com", ""},
      {"https://http://example.com", "", "invalid domain: https://http://example.com"},
      {"example.com:81", "", "invalid domain: example.com:81"},
      {"Example.com:81", "", "invalid domain: Example.com:81"},
      {"", "", "domain is required"},
      {"  \t ", "", "domain is required"},
      {"http://", "", "domain is required"},
      {"https:///path", "", "domain is required"},
      {"localhost", "", "invalid domain: localhost"},
      {"example.123", "", "invalid domain: example.123"},
      {"-example.com", "", "invalid domain: -example.com"},
      {"example.com.", "", "invalid domain: example.com."},
      {"b\xC3\xBC" "cher.de", "", "invalid domain: b\xC3\xBC" "cher.de"},
      {"example.com?x=1", "", "invalid domain: example.com?x=1"},
      {"user@example.com", "", "invalid domain: user@example.com"},
      {"xn--bcher-kva.de", "xn--bcher-kva.de", ""},
      {"a-.b.co", "a-.b.co", ""},
      {"a..b.com", "a..b.com", ""},
      {"www.Example.com/", "www.example.com", ""},
  };
  for (const auto& c : cases) {
    auto r = normalizeDomain(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// A run of other characters becomes one dash, then dashes and dots are trimmed from both ends: "
// A b/C  " gives "a-b-c". For "../.." nothing remains, so the name falls back to "resource" and
// the path stays below the sites directory.
TEST(SiteIdentity, SiteRootAndSafeFilePart) {
  EXPECT_EQ(siteRoot("Example.com"), "/var/www/quillmere/example.com");
  EXPECT_EQ(siteRoot("My Site!"), "/var/www/quillmere/my-site");
  EXPECT_EQ(siteRoot("../.."), "/var/www/quillmere/resource");
  EXPECT_EQ(sitePublicDir("example.com"), "/var/www/quillmere/example.com/public");
  struct Case {
    std::string in, out;
  } cases[] = {{"__init__", "__init__"}, {"-.x.-", "x"}, {"***", "resource"}, {"  A b/C  ", "a-b-c"},
               {"", "resource"},         {"a..b", "a..b"}, {"x_-", "x_"},
               // Bytes that are not UTF-8 are replaced like any other.
               {"a\xff\x8f" "b", "a-b"}, {"\x90", "resource"}};
  for (const auto& c : cases) EXPECT_EQ(safeFilePart(c.in), c.out) << c.in;
}

// Domain comes before hostname and hostname before name. A blank value counts as absent, but a
// chosen one is returned with its spaces and capitals, so normalizing is left to the caller.
TEST(SiteIdentity, PayloadDomainRule) {
  CapabilityPayload p;
  EXPECT_EQ(payloadSiteDomain(p), "");
  p.name = "name.example";
  p.hostname = "   ";
  EXPECT_EQ(payloadSiteDomain(p), "name.example");
  p.hostname = " Host.example ";
  EXPECT_EQ(payloadSiteDomain(p), " Host.example ");
  p.domain = "domain.example";
  EXPECT_EQ(payloadSiteDomain(p), "domain.example");
}

// A ".." at the top is dropped instead of climbing out: "a/../../../b" enters and leaves "a",
// ignores the other two and ends at "b". A path with no element left is refused.
TEST(SiteIdentity, ScopedSitePathLexicalRules) {
  struct Case {
    std::string rel, out, error;
  } cases[] = {
      {"/", "", "file path is required"},
      {"  ", "", "file path is required"},
      {"..", "", "file path is required"},
      {"css//site.css", "/var/www/quillmere/example.com/public/css/site.css", ""},
      {"a/../../../b", "/var/www/quillmere/example.com/public/b", ""},
      {"../../etc/passwd", "/var/www/quillmere/example.com/public/etc/passwd", ""},
      {" ./index.html ", "/var/www/quillmere/example.com/public/index.html", ""},
  };
  for (const auto& c : cases) {
    auto r = scopedSitePath("example.com", c.rel);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.rel << ": " << r.error().message();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(SiteIdentity, ScopedPathFollowsLinksOnlyInsideThePublicDirectory) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  fs::path pub = dir.path() / "site" / "public";
  fs::create_directories(pub / "assets" / "img");
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink("/etc", pub / "conf");
  fs::create_directory_symlink("assets/img", pub / "pictures");
  fs::create_directory_symlink(dir.path() / "outside", pub / "escape");
  // Refused even though its target would lie inside the public directory, since that target does
  // not exist. Missing plain directories such as "new-dir" are accepted.
  fs::create_directory_symlink(pub / "missing-target", pub / "dangling");
  fs::create_symlink("/etc/passwd", pub / "passwd-link");  // the last element is not judged here

  struct Case {
    std::string rel;
    bool ok;
  } cases[] = {
      {"conf/passwd", false},        {"escape/x.txt", false},      {"dangling/x.txt", false},
      {"pictures/logo.png", true},   {"assets/img/new/deep.txt", true},
      {"new-dir/file.txt", true},    {"passwd-link", true},
  };
  for (const auto& c : cases) {
    auto r = scopedPathIn(pub.string(), c.rel);
    EXPECT_EQ(r.has_value(), c.ok) << c.rel;
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message(), "path traversal blocked");
    }
    if (c.ok && r) {
      EXPECT_EQ(*r, pub.string() + "/" + c.rel);  // the joined path, not the resolved one
    }
  }

  // A public directory reached through a link still confines correctly.
  fs::create_directory_symlink(dir.path() / "site", dir.path() / "site-link");
  // The base has to be resolved as well as the path. Otherwise "pictures" would resolve below
  // "site", not match the "site-link" prefix, and be refused.
  EXPECT_TRUE(scopedPathIn((dir.path() / "site-link" / "public").string(), "pictures/a.png"));
  EXPECT_FALSE(scopedPathIn((dir.path() / "site-link" / "public").string(), "conf/a"));
}

}  // namespace
}  // namespace qm
