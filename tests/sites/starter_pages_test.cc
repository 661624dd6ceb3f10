/*
 * Checks the generated starter texts as plain strings, without touching the disk. Most checks
 * search for fragments, so the layout around them may change, while the Dockerfile is compared
 * whole. The recognition test ties the generators to isQuillMereStarterPage: what they produce
 * must be told apart from an owner's page.
 */
#include "sites/starter_pages.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". An empty needle would give the text length plus one.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(StarterPages, ComingSoonCarriesTextsMarkersAndPlaceholders) {
  std::string page = comingSoonHTML("example.com", "nginx-php-fpm");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  std::size_t headEnd = page.find("</head>");
  // npos is the largest size_t, so without this stop a page lacking the tag would let the next
  // comparison pass for a marker at any position.
  ASSERT_NE(headEnd, std::string::npos);
  // This also proves the marker is present, since a failed find gives npos, which is not below
  // headEnd.
  EXPECT_LT(page.find("<!-- quillmere-starter-page -->"), headEnd);
  EXPECT_NE(page.find("<meta name=\"viewport\""), std::string::npos);
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("<title>example.com - Coming Soon</title>"), std::string::npos);
  // The two places are the title and the paragraph ending in example.com</p>; a further mention of
  // the domain would fail.
  EXPECT_EQ(count(page, "example.com"), 2u);
  EXPECT_EQ(count(page, "Runtime: "), 1u);
  for (const char* text :
       {">q</span>", ">quillMere</span>", ">Site provisioned<", "<h1>Coming soon.</h1>", ">example.com</p>",
        "ready for content, apps, databases, SSL, email and backups from the hosting panel.", ">Site ready<",
        ">SSL ready<", ">Backups ready<",
        "<footer>Powered by quillMere Hosting OS. Replace this page by uploading your site files into the public "
        "web root.</footer>",
        "aria-hidden=\"true\"", ">Hosting workspace<", ">Document root prepared<", ">Live<", ">DNS and SSL<",
        ">Ready for domain setup<", ">Ready<", ">Managed services<", ">Runtime: Nginx + PHP-FPM<", ">Armed<",
        "@keyframes", "prefers-reduced-motion"}) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  // Self-contained: no external resources.
  EXPECT_EQ(page.find("http://"), std::string::npos);
  // The ban covers any URL text, even an XML namespace in inline SVG, not just resources that get
  // loaded.
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<link"), std::string::npos);
}

// An empty runtime must give the same line as nginx-php-fpm, and "static" must read as Nginx
// standalone.
TEST(StarterPages, RuntimeLineFollowsTheRuntime) {
  struct Case {
    const char* runtime;
    const char* line;
  } cases[] = {{"nginx-gunicorn", "Runtime: Nginx + Gunicorn"},
               {"static", "Runtime: Nginx standalone"},
               {"nginx-reverse-proxy", "Runtime: Nginx + reverse proxy"},
               {"", "Runtime: Nginx + PHP-FPM"}};
  for (const auto& c : cases) {
    std::string page = comingSoonHTML("shop.example.org", c.runtime);
    EXPECT_NE(page.find(c.line), std::string::npos) << c.runtime;
    EXPECT_EQ(count(page, "shop.example.org"), 2u);
  }
}

// Each single marker is enough by itself: the HTML comment, the footer phrase or the "is live on
// quillMere" heading.
TEST(StarterPages, Recognition) {
  EXPECT_TRUE(isQuillMereStarterPage(comingSoonHTML("example.com", "static")));
  EXPECT_TRUE(isQuillMereStarterPage("<!-- quillmere-starter-page -->"));
  EXPECT_TRUE(isQuillMereStarterPage("x Powered by quillMere Hosting OS y"));
  EXPECT_TRUE(isQuillMereStarterPage("<h1>example.com is live on quillMere</h1>"));
  // The input here is Python source, not a rendered page; it matches through the heading embedded
  // in it.
  EXPECT_TRUE(isQuillMereStarterPage(gunicornStarterApp("example.com")));
  EXPECT_FALSE(isQuillMereStarterPage("<h1>My own site</h1>"));
  // These are the footer words in lower case, so matching must be case-sensitive.
  EXPECT_FALSE(isQuillMereStarterPage("powered by quillmere hosting os"));
  EXPECT_FALSE(isQuillMereStarterPage(""));
}

TEST(StarterPages, StarterFiles) {
  EXPECT_EQ(dockerStarterFile(), "FROM nginx:alpine\nCOPY public /usr/share/nginx/html\n");

  std::string node = nodeStarterServer();
  for (const char* part : {"process.env.PORT", "3000", "process.env.PUBLIC_ROOT", "\"public\"", "\"127.0.0.1\"",
                           "\"Forbidden\"", "\"Not found\"", "/index.html", "text/html; charset=utf-8",
                           "text/css; charset=utf-8", "application/javascript; charset=utf-8",
                           "application/json; charset=utf-8", "application/octet-stream"}) {
    EXPECT_NE(node.find(part), std::string::npos) << part;
  }
  // The needle leaves out the closing quote, so packages whose names merely begin with express are
  // caught as well.
  EXPECT_EQ(node.find("require(\"express"), std::string::npos);

  std::string wsgi = gunicornStarterApp("example.com");
  EXPECT_NE(wsgi.find("def app(environ, start_response):"), std::string::npos);
  EXPECT_NE(wsgi.find("\"200 OK\""), std::string::npos);
  EXPECT_NE(wsgi.find("<title>example.com</title>"), std::string::npos);
  EXPECT_NE(wsgi.find("<h1>example.com is live on quillMere</h1><p>Runtime: Gunicorn</p>"), std::string::npos);

  std::string asgi = fastapiStarterApp("example.com");
  EXPECT_NE(asgi.find("async def app(scope, receive, send):"), std::string::npos);
  EXPECT_NE(asgi.find("\"http.response.start\""), std::string::npos);
  EXPECT_NE(asgi.find("\"status\": 200"), std::string::npos);
  // ASGI takes header names and values as byte strings, hence the b prefix on both.
  EXPECT_NE(asgi.find("(b\"content-type\", b\"text/html; charset=utf-8\")"), std::string::npos);
  EXPECT_NE(asgi.find("\"http.response.body\""), std::string::npos);
  EXPECT_NE(asgi.find("<h1>example.com is live on quillMere</h1><p>Runtime: FastAPI/ASGI</p>"), std::string::npos);
}

TEST(StarterPages, DomainCannotBreakOutOfThePythonText) {
  // The domain holds a quote, two newlines and a backslash. The quote must become the HTML entity
  // &quot;, each newline the four characters \x0a, and the backslash must be doubled.
  std::string wsgi = gunicornStarterApp("x\"\nimport os\n\\");
  // A real newline surviving here would put the import at the start of its own line, where Python
  // could run it as a statement.
  EXPECT_EQ(wsgi.find("\nimport os"), std::string::npos);
  EXPECT_NE(wsgi.find("x&quot;\\x0aimport os\\x0a\\\\"), std::string::npos);
}

}  // namespace
}  // namespace qm
