/*
 * Produces the text of report entries in two steps: one function gathers a result from the host,
 * and a formatter turns that result or its error into a string. The formatters touch neither disk
 * nor network, so they can be run on prepared results. The local Host probe works differently:
 * localHostHTTPProbe returns its error to the caller, and hostProbeFindings searches a body for
 * known pages.
 */
#include "deploy/diagnostic_lines.h"

#include <cerrno>

#include "base/file_write.h"
#include "base/human_bytes.h"
#include "base/path.h"
#include "base/quoted_text.h"
#include "base/text.h"
#include "base/time_text.h"
#include "host/file_reads.h"
#include "host/user_ids.h"
#include "sites/site_dirs.h"

namespace qm {
namespace {

// Shared by the report line and the local Host probe, which differ in headers and body limit. Each
// call has its own client, bound by kDiagnosticHTTPLimit.
Result<HttpResponse> get(const std::string& url, std::vector<std::string> headers, std::size_t bodyLimit) {
  HttpClient client(kDiagnosticHTTPLimit);
  HttpRequest request;
  request.url = url;
  request.headers = std::move(headers);
  request.bodyLimit = bodyLimit;
  // A redirect is an answer of its own here.
  request.followRedirects = false;
  return client.send(request);
}

}  // namespace

// The order of the tests is the order of the letters. A character device gets two, one on each
// side of the set-id letters: 020666 gives "Dcrw-rw-rw-". A sticky directory, 041777, gives
// "dtrwxrwxrwx".
std::string fileModeLetters(mode_t mode) {
  std::string out;
  mode_t type = mode & S_IFMT;
  if (type == S_IFDIR) out += 'd';
  if (type == S_IFCHR || type == S_IFBLK) out += 'D';
  if (type == S_IFIFO) out += 'p';
  if (type == S_IFSOCK) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (type == S_IFCHR) out += 'c';
  if (mode & S_ISVTX) out += 't';
  // A symbolic link is a known type without a letter, so it shows "-" like a regular file; "?" is
  // left for types not listed here.
  bool known = type == S_IFREG || type == S_IFDIR || type == S_IFCHR || type == S_IFBLK || type == S_IFIFO ||
               type == S_IFSOCK || type == S_IFLNK;
  if (!known) out += '?';
  if (out.empty()) out += '-';
  static constexpr char kLetters[] = "rwxrwxrwx";
  // Bit 0 tests 0400, the owner's read bit, and bit 8 tests 0001, execute for others: 0640 gives
  // "rw-r-----".
  for (int bit = 0; bit < 9; ++bit) out += (mode & (0400 >> bit)) ? kLetters[bit] : '-';
  return out;
}

std::string statLineText(std::string_view label, const std::string& path, const Result<struct stat>& st) {
  std::string out(label);
  if (!st) return out + ": missing or inaccessible: " + st.error().message();
  return out + ": exists mode=" + fileModeLetters(st->st_mode) + " size=" + humanBytes(st->st_size) +
         " modified=" + rfc3339Local(st->st_mtim.tv_sec) + " path=" + path;
}

std::string diagnosticStatLine(std::string_view label, const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return statLineText(label, path, fail(fileError("stat", path, errno)));
  return statLineText(label, path, st);
}

std::string tailLineText(std::string_view label, const Result<std::string>& tail) {
  std::string out(label);
  if (!tail) return out + ": unavailable: " + tail.error().message();
  std::string_view text = trimSpace(*tail);
  return out + ":\n" + std::string(text.empty() ? "(empty)" : text);
}

std::string diagnosticTailLine(std::string_view label, const std::string& path, std::int64_t bytes) {
  // Cleaned before it is split, so that parentDir and baseName work on the same normal form.
  std::string clean = cleanPath(path);
  // QM_TRY returns from the function around it. The lambda gives it one that returns a Result, so
  // a directory that cannot be opened ends up in the line's text.
  Result<std::string> tail = [&]() -> Result<std::string> {
    ConfinedDir dir = QM_TRY(openSiteDir(parentDir(clean)));
    return readFileTail(dir, baseName(clean), bytes);
  }();
  return tailLineText(label, tail);
}

std::string commandLineText(std::string_view label, const RunOutput& run) {
  std::string_view trimmed = trimSpace(run.output);
  std::string output(trimmed.empty() ? "(no output)" : trimmed);
  std::string out(label);
  // The output is kept on failure too, since a command often prints the cause there.
  if (run.error) return out + ": failed: " + run.error->message() + "\n" + output;
  return out + ": ok\n" + output;
}

std::string diagnosticCommandLine(std::string_view label, milliseconds limit, std::string_view program,
                                  const Args& args) {
  return commandLineText(label, runCommand(limit, program, args));
}

std::string httpLineText(std::string_view label, const Result<HttpResponse>& response) {
  std::string out(label);
  if (!response) return out + ": failed: " + response.error().message();
  // Cut first and trimmed second: of a 3000-byte body the first 2048 bytes are taken, and leading
  // white space uses up part of them.
  std::string_view body = trimSpace(std::string_view(response->body).substr(
      0, std::min(response->body.size(), kDiagnosticHTTPBodyLimit)));
  return out + ": HTTP " + std::to_string(response->code) + " body=" + quotedText(body);
}

std::string diagnosticHTTPLine(std::string_view label, const std::string& url) {
  return httpLineText(label, get(url, {}, kDiagnosticHTTPBodyLimit));
}

std::string listenerLineText(std::string_view label, int port, const Result<std::vector<PortListener>>& listening,
                             const PortOwner& owner) {
  std::string out(label);
  if (!listening) return out + ": failed: " + listening.error().message();
  // Tested before the holders are listed, so a port shared by the owner and a stranger is a
  // failure. The uids listed below are thus ones the owner rule accepts.
  if (std::optional<Error> foreign = foreignHolder(*listening, port, owner)) {
    return out + ": failed: " + foreign->message();
  }
  std::vector<std::string> holders;
  for (uid_t uid : portHolders(*listening, port)) holders.push_back(describeUid(uid));
  if (holders.empty()) return out + ": failed: nothing listens on port " + std::to_string(port);
  return out + ": port " + std::to_string(port) + " held by " + join(holders, ", ");
}

std::string diagnosticListenerLine(std::string_view label, int port, const PortOwner& owner) {
  return listenerLineText(label, port, listeningSockets(), owner);
}

std::string nginxVhostMatchScript(std::string_view domain) {
  // Inside the single quotes a quote closes them, adds a quoted quote and
  // reopens them: the five characters shellQuote uses.
  std::string quoted;
  for (char c : domain) {
    if (c == '\'') {
      // The name a'b becomes a'"'"'b, which the shell joins back into a'b.
      quoted += R"('"'"')";
    } else {
      quoted += c;
    }
  }
  // With -F a dot matches only a dot. The name must directly follow "server_name " but may go on
  // after the match, so "example.com" also shows a block for "example.com.au".
  return "nginx -T 2>/dev/null | grep -A35 -B5 -F 'server_name " + quoted + "' | head -80";
}

std::vector<std::string> hostProbeFindings(std::string_view body) {
  std::vector<std::string> out;
  if (contains(body, "Welcome to nginx")) {
    out.emplace_back(
        "finding: local Host probe returned the nginx default page; check vhost routing and default_server "
        "precedence");
  }
  // The product name must match in case, while "Coming Soon" is found in any case. The two
  // findings are independent, and a body with neither gives an empty list.
  if (contains(body, "quillMere") && contains(toLower(body), "coming soon")) {
    out.emplace_back("finding: local Host probe returned the quillMere coming-soon page");
  }
  return out;
}

Result<ProbeAnswer> localHostHTTPProbe(std::string_view host, std::string_view path) {
  // The name goes into a header line of its own.
  for (unsigned char c : host) {
    // A line break in the name would end the Host line and begin another header. The unsigned type
    // matters: as negative chars, bytes from 0x80 up would fall below 0x20 and be refused.
    if (c < 0x20 || c == 0x7F) return fail("invalid host name: " + quotedText(host));
  }
  // A path that is not empty must bring its own "/", or its text would run into the port number.
  std::string url = "http://127.0.0.1:80" + std::string(path.empty() ? "/" : path);
  HttpResponse response = QM_TRY(get(url, {"Host: " + std::string(host)}, kLocalProbeBodyLimit));
  // The min keeps resize from padding a shorter body with null bytes.
  response.body.resize(std::min(response.body.size(), kLocalProbeBodyLimit));
  return ProbeAnswer{response.code, std::move(response.body)};
}

}  // namespace qm
