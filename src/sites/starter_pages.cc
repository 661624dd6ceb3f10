/*
 * Builds the starter texts of a new site from compile-time templates and returns them as strings;
 * nothing here touches the disk. The domain passes through escapeHtml before it enters markup, and
 * the two Python starters also pass the finished page through pythonString, because there the page
 * sits inside a source literal. The Docker and Node texts have no slots and are plain copies.
 * Wording and recognition are tied together: isQuillMereStarterPage looks for phrases that the
 * coming-soon template and starterAppPage contain, so a change to one of those phrases has to be
 * made on both sides.
 */
#include "sites/starter_pages.h"

#include <array>

#include "base/text.h"
#include "sites/runtime_names.h"
#include "sites/text_template.h"

namespace qm {
namespace {

// The coming-soon page. {{DOMAIN}} appears twice (title and domain line),
// {{RUNTIME}} once (the managed services card); nothing else varies.
// The generator line names the product before the style sheet, for probes
// that read only the first few KiB of the page.
constexpr std::string_view kComingSoonTemplate = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="generator" content="quillMere">
<!-- quillmere-starter-page -->
<title>{{DOMAIN}} - Coming Soon</title>
<style>
  :root {
    color-scheme: dark;
    --bg: #0b1020;
    --panel: rgba(255, 255, 255, 0.04);
    --line: rgba(255, 255, 255, 0.09);
    --text: #e8ecf6;
    --muted: #98a2bd;
    --accent: #7c9cff;
    --accent-2: #5eead4;
  }
  * { box-sizing: border-box; }
  html, body { margin: 0; min-height: 100%; }
  body {
    min-height: 100vh;
    display: flex;
    align-items: center;
    justify-content: center;
    padding: 32px 20px;
    background:
      radial-gradient(1200px 600px at 10% -10%, rgba(124, 156, 255, 0.18), transparent 60%),
      radial-gradient(900px 500px at 110% 110%, rgba(94, 234, 212, 0.12), transparent 60%),
      var(--bg);
    color: var(--text);
    font: 16px/1.6 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
    -webkit-font-smoothing: antialiased;
  }
  .shell {
    width: 100%;
    max-width: 1040px;
    display: grid;
    grid-template-columns: minmax(0, 1.25fr) minmax(0, 1fr);
    gap: 48px;
    align-items: center;
  }
  .brand { display: flex; align-items: center; gap: 12px; margin-bottom: 40px; font-weight: 600; letter-spacing: 0.01em; }
  .logo {
    width: 36px; height: 36px; border-radius: 10px;
    display: grid; place-items: center;
    background: linear-gradient(135deg, var(--accent), var(--accent-2));
    color: #0b1020; font-weight: 800; font-size: 20px; line-height: 1;
    box-shadow: 0 8px 24px rgba(124, 156, 255, 0.35);
  }
  .overline {
    margin: 0 0 12px;
    font-size: 12px; font-weight: 700; letter-spacing: 0.18em; text-transform: uppercase;
    color: var(--accent-2);
  }
  h1 { margin: 0; font-size: clamp(40px, 7vw, 72px); line-height: 1.02; letter-spacing: -0.03em; }
  .domain {
    margin: 14px 0 0;
    font-size: clamp(18px, 2.6vw, 24px); font-weight: 600;
    color: var(--accent);
    overflow-wrap: anywhere;
  }
  .lead { margin: 18px 0 0; max-width: 34em; color: var(--muted); }
  .chips { display: flex; flex-wrap: wrap; gap: 10px; margin: 28px 0 0; padding: 0; list-style: none; }
  .chips li {
    padding: 6px 14px; border-radius: 999px;
    border: 1px solid var(--line); background: var(--panel);
    font-size: 14px; color: var(--text);
  }
  .chips li::before { content: ""; display: inline-block; width: 7px; height: 7px; margin-right: 8px; border-radius: 50%; background: var(--accent-2); vertical-align: middle; }
  footer { margin-top: 40px; font-size: 13px; color: var(--muted); max-width: 40em; }
  .cards { display: grid; gap: 16px; }
  .card {
    position: relative; overflow: hidden;
    padding: 20px 22px; border-radius: 16px;
    border: 1px solid var(--line); background: var(--panel);
    backdrop-filter: blur(6px);
  }
  .card::after {
    content: ""; position: absolute; inset: 0;
    background: linear-gradient(100deg, transparent 20%, rgba(255, 255, 255, 0.07) 50%, transparent 80%);
    transform: translateX(-100%);
    animation: sweep 6s ease-in-out infinite;
  }
  .card:nth-child(2)::after { animation-delay: 0.6s; }
  .card:nth-child(3)::after { animation-delay: 1.2s; }
  @keyframes sweep {
    0% { transform: translateX(-100%); }
    45%, 100% { transform: translateX(100%); }
  }
  .card-head { display: flex; justify-content: space-between; align-items: center; gap: 12px; }
  .card-title { font-weight: 600; }
  .card-text { margin-top: 4px; color: var(--muted); font-size: 14px; }
  .badge {
    padding: 2px 10px; border-radius: 999px; font-size: 12px; font-weight: 700;
    letter-spacing: 0.06em; text-transform: uppercase;
    color: #0b1020; background: var(--accent-2);
  }
  .badge.soft { background: rgba(124, 156, 255, 0.9); }
  @media (max-width: 820px) {
    .shell { grid-template-columns: 1fr; gap: 36px; }
    .brand { margin-bottom: 28px; }
  }
  @media (prefers-reduced-motion: reduce) {
    .card::after { animation: none; }
  }
</style>
</head>
<body>
<main class="shell">
  <section>
    <div class="brand"><span class="logo" aria-hidden="true">q</span><span>quillMere</span></div>
    <p class="overline">Site provisioned</p>
    <h1>Coming soon.</h1>
    <p class="domain">{{DOMAIN}}</p>
    <p class="lead">This website has been created and is ready for content, apps, databases, SSL, email and backups from the hosting panel.</p>
    <ul class="chips">
      <li>Site ready</li>
      <li>SSL ready</li>
      <li>Backups ready</li>
    </ul>
    <footer>Powered by quillMere Hosting OS. Replace this page by uploading your site files into the public web root.</footer>
  </section>
  <aside class="cards" aria-hidden="true">
    <div class="card">
      <div class="card-head"><span class="card-title">Hosting workspace</span><span class="badge">Live</span></div>
      <div class="card-text">Document root prepared</div>
    </div>
    <div class="card">
      <div class="card-head"><span class="card-title">DNS and SSL</span><span class="badge soft">Ready</span></div>
      <div class="card-text">Ready for domain setup</div>
    </div>
    <div class="card">
      <div class="card-head"><span class="card-title">Managed services</span><span class="badge soft">Armed</span></div>
      <div class="card-text">Runtime: {{RUNTIME}}</div>
    </div>
  </aside>
</main>
</body>
</html>
)HTML";

// The first two phrases stand in kComingSoonTemplate, as the HTML comment in the head and the
// start of the footer. The third comes from starterAppPage, and a generated app.py matches it too,
// since pythonString leaves letters and spaces unchanged. The Docker and Node starters contain
// none of them. Dropping a phrase means that pages already written with only that phrase are no
// longer recognised.
constexpr std::array<std::string_view, 3> kStarterMarkers = {
    "quillmere-starter-page",
    "Powered by quillMere Hosting OS",
    "is live on quillMere",
};

// COPY resolves against the build context, so the image has to be built from a directory that
// contains public. The files are baked into the image; a later change in public shows only after a
// rebuild.
constexpr std::string_view kDockerStarter =
    "FROM nginx:alpine\n"
    "COPY public /usr/share/nginx/html\n";

// Serves the public directory on 127.0.0.1:$PORT. Links that lead out of the
// public directory are refused like any other path outside it.
constexpr std::string_view kNodeStarter = R"JS(// quillMere starter server: serves the site's public files, no dependencies.
"use strict";

const http = require("http");
const fs = require("fs");
const path = require("path");

const port = Number.parseInt(process.env.PORT || "", 10) || 3000;
const publicRoot = path.resolve(process.env.PUBLIC_ROOT || path.join(__dirname, "public"));
const contentTypes = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "application/javascript; charset=utf-8",
  ".json": "application/json; charset=utf-8",
};

function isInside(root, file) {
  return file === root || file.startsWith(root + path.sep);
}

function answer(res, status, body) {
  res.writeHead(status, { "Content-Type": "text/plain; charset=utf-8" });
  res.end(body);
}

function requestedFile(url) {
  let rel = decodeURIComponent((url || "/").split("?")[0]);
  rel = path.posix.normalize(rel).replace(/^(\.\.(\/|$))+/, "");
  if (rel === "/" || rel === "" || rel === ".") rel = "/index.html";
  if (rel.endsWith("/")) rel += "index.html";
  return path.join(publicRoot, rel);
}

const server = http.createServer((req, res) => {
  let file;
  try {
    file = requestedFile(req.url);
  } catch (err) {
    answer(res, 400, "Bad request");
    return;
  }
  if (!isInside(publicRoot, file)) {
    answer(res, 403, "Forbidden");
    return;
  }
  fs.realpath(publicRoot, (rootErr, realRoot) => {
    fs.realpath(file, (fileErr, realFile) => {
      if (rootErr || fileErr) {
        answer(res, 404, "Not found");
        return;
      }
      if (!isInside(realRoot, realFile)) {
        answer(res, 403, "Forbidden");
        return;
      }
      fs.open(realFile, "r", (openErr, fd) => {
        if (openErr) {
          answer(res, 404, "Not found");
          return;
        }
        fs.fstat(fd, (statErr, stat) => {
          if (statErr || !stat.isFile()) {
            fs.close(fd, () => {});
            answer(res, 404, "Not found");
            return;
          }
          const type = contentTypes[path.extname(realFile).toLowerCase()] || "application/octet-stream";
          res.writeHead(200, { "Content-Type": type, "Content-Length": stat.size });
          if (req.method === "HEAD") {
            fs.close(fd, () => {});
            res.end();
            return;
          }
          fs.createReadStream(null, { fd }).on("error", () => res.destroy()).pipe(res);
        });
      });
    });
  });
});

server.listen(port, "127.0.0.1", () => {
  console.log(`quillMere starter server on 127.0.0.1:${port} serving ${publicRoot}`);
});
)JS";

// The slot stands where Python expects an expression, without quotes around it, so the value put
// in must be a complete literal that brings its own quotes. The path and method are not looked at:
// each request gets the same page with status 200. WSGI wants bytes in the body, hence the encode
// step.
constexpr std::string_view kGunicornStarter = R"PY(# quillMere starter application for Gunicorn (WSGI).

PAGE = {{PAGE}}


def app(environ, start_response):
    body = PAGE.encode("utf-8")
    start_response("200 OK", [("Content-Type", "text/html; charset=utf-8")])
    return [body]
)PY";

// An ASGI server opens a lifespan scope besides the http ones. The loop confirms startup, then
// waits in receive until shutdown, and the return after that is its only way out. Any other scope
// that is not http, such as a websocket, ends without an answer. An http request is answered in
// two messages, and the start message with status and headers has to precede the body. As in the
// WSGI starter, {{PAGE}} needs a literal with its quotes.
constexpr std::string_view kFastapiStarter = R"PY(# quillMere starter application for Uvicorn (ASGI).

PAGE = {{PAGE}}


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return
    if scope["type"] != "http":
        return
    await send({
        "type": "http.response.start",
        "status": 200,
        "headers": [(b"content-type", b"text/html; charset=utf-8")],
    })
    await send({"type": "http.response.body", "body": PAGE.encode("utf-8")})
)PY";

// Makes text fit for element content and for quoted attribute values. Each input character is
// looked at once and the output is not scanned again, so the ampersand of an inserted entity is
// not escaped a second time: a&b<c becomes a&amp;b&lt;c. Calling it twice on the same text would
// do just that, so callers escape once, at the point of insertion.
std::string escapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A double-quoted Python literal holding exactly text.
std::string pythonString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The loop variable is unsigned because a plain char may be signed: a byte from 0x80 up would
  // then be negative, pass the test for control characters and give a negative index into kHex.
  for (unsigned char c : text) {
    // Backslash and double quote are the two printable characters that would change the meaning of
    // the literal. The attribute lang="en" of the page comes out as lang=\"en\".
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // A control character takes exactly two hex digits, which is what Python reads after \x, so
      // a digit that follows in the text is not drawn in. A newline, 0x0a, gives 0x0a >> 4 = 0 and
      // 0x0a & 15 = 10, hence \x0a, and the literal stays on one source line.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Page served by the two Python starters. The domain is escaped once and used in both the title
// and the heading. runtimeLine goes into the markup as it is: the callers pass fixed text, and a
// value from elsewhere would have to be escaped first. The heading carries the third entry of
// kStarterMarkers, so its wording cannot change alone.
std::string starterAppPage(std::string_view domain, std::string_view runtimeLine) {
  std::string d = escapeHtml(domain);
  return "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + d + "</title></head><body><h1>" +
         d + " is live on quillMere</h1><p>" + std::string(runtimeLine) + "</p></body></html>";
}

}  // namespace

std::string comingSoonHTML(std::string_view domain, std::string_view runtime) {
  // The domain is escaped before it is inserted, so its characters cannot open a tag in the title
  // or in the domain line. The template's own markup must not go through escapeHtml, which is why
  // the values are escaped and not the finished page.
  std::string page = replaceAll(kComingSoonTemplate, "{{DOMAIN}}", escapeHtml(domain));
  // The display name is looked up first and escaped afterwards; the other way round,
  // displayRuntime would receive entities in place of the runtime's name.
  return replaceAll(page, "{{RUNTIME}}", escapeHtml(displayRuntime(runtime)));
}

bool isQuillMereStarterPage(std::string_view text) {
  for (std::string_view marker : kStarterMarkers) {
    // One marker anywhere in the text is enough, and the comparison is case-sensitive. An empty
    // text contains no marker and gives false.
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::string dockerStarterFile() { return std::string(kDockerStarter); }

// The script takes port 3000 when PORT is unset, not a number or 0. A request path is cut at the
// question mark, decoded and normalised, so /docs/?v=1 becomes /docs/index.html; a malformed
// escape throws and is answered with 400. The inside check runs twice, on the joined path and
// again on the resolved one, since only the second sees where links lead. It compares with a
// trailing separator, so a sibling such as public2 does not count as inside public. Type and size
// come from the opened descriptor, and a directory gives 404.
std::string nodeStarterServer() { return std::string(kNodeStarter); }

// The steps run from the inside out: HTML escaping while the page is built, then Python quoting of
// the whole page, then insertion into the source. Quoting before the page is complete would leave
// the markup's own double quotes bare, and the first of them would end the literal.
std::string gunicornStarterApp(std::string_view domain) {
  return replaceAll(kGunicornStarter, "{{PAGE}}", pythonString(starterAppPage(domain, "Runtime: Gunicorn")));
}

// Same chain as gunicornStarterApp. Only the template and the runtime line differ, so a change to
// the page itself belongs in starterAppPage.
std::string fastapiStarterApp(std::string_view domain) {
  return replaceAll(kFastapiStarter, "{{PAGE}}", pythonString(starterAppPage(domain, "Runtime: FastAPI/ASGI")));
}

}  // namespace qm
