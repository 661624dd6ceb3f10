// The line builders of the site and deployment reports. Every line reads as
// a label, a colon and what was found; whatever fails becomes the line's text,
// so a report is always complete.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/http_client.h"
#include "host/port_listeners.h"
#include "host/runner.h"

namespace qm {

inline constexpr std::chrono::seconds kDiagnosticHTTPLimit{6};
inline constexpr std::size_t kDiagnosticHTTPBodyLimit = 2048;
inline constexpr std::size_t kLocalProbeBodyLimit = 4096;

// Type letters (d D p S u g c t ?, "-" for none) and then rwx for owner,
// group and others: "drwxr-x---", "dgrwxr-xr-x", "-rw-r--r--".
std::string fileModeLetters(mode_t mode);

// "<label>: exists mode=<letters> size=<human> modified=<RFC 3339> path=<path>"
// for the path's status with links followed, else
// "<label>: missing or inaccessible: <error>".
std::string diagnosticStatLine(std::string_view label, const std::string& path);
std::string statLineText(std::string_view label, const std::string& path, const Result<struct stat>& st);

// "<label>:\n<trimmed tail>" ("(empty)" when only white space is left), else
// "<label>: unavailable: <error>". The file lies below a site root, which its
// user can change: it is read beneath the site root, and a link anywhere
// from there down makes it unavailable.
std::string diagnosticTailLine(std::string_view label, const std::string& path, std::int64_t bytes);
std::string tailLineText(std::string_view label, const Result<std::string>& tail);

// "<label>: ok\n<output>" or "<label>: failed: <error>\n<output>", the output
// being the runner's combined text, trimmed, or "(no output)".
std::string diagnosticCommandLine(std::string_view label, milliseconds limit, std::string_view program,
                                  const Args& args);
std::string commandLineText(std::string_view label, const RunOutput& run);

// "<label>: HTTP <status> body=<quoted body>" (at most 2048 bytes of it,
// trimmed) for a GET without following redirects, else "<label>: failed: <error>".
std::string diagnosticHTTPLine(std::string_view label, const std::string& url);
std::string httpLineText(std::string_view label, const Result<HttpResponse>& response);

// Who listens on the site's loopback port: "<label>: port <port> held by
// uid 1003 (qm_shop_example_com)" when only processes the owner rule
// accepts do, else "<label>: failed: port <port> is held by a process of
// <uid>, not of <owner>" or "<label>: failed: nothing listens on port <port>".
std::string diagnosticListenerLine(std::string_view label, int port, const PortOwner& owner);
std::string listenerLineText(std::string_view label, int port, const Result<std::vector<PortListener>>& listening,
                             const PortOwner& owner);

struct ProbeAnswer {
  long status = 0;
  std::string body;  // at most the first 4096 bytes
};

// The shell text that shows the server blocks nginx has loaded for the
// domain: "nginx -T ... | grep -A35 -B5 -F 'server_name <domain>' | head -80".
std::string nginxVhostMatchScript(std::string_view domain);

// What a Host probe's body (its first 4096 bytes) tells: the finding lines
// for nginx's stock welcome page and for the quillMere coming-soon page.
std::vector<std::string> hostProbeFindings(std::string_view body);

// GET http://127.0.0.1:80<path> ("/" for an empty path) with the given Host
// header, as a browser asking nginx for the site would.
Result<ProbeAnswer> localHostHTTPProbe(std::string_view host, std::string_view path);

}  // namespace qm
