/*
 * Judges start-up settings by their text alone: no name is looked up and no connection is opened.
 * checkControlPlaneUrl takes the URL apart into UrlFacts, and plainHttpWarning works from those
 * facts, so the check comes first. Unusable values come back as errors, while plain http to
 * another host yields only a warning text.
 */
#include "agent/config_checks.h"

#include <charconv>

#include "base/text.h"

namespace qm {
namespace {

bool isLoopbackHost(std::string_view host) {
  std::string h = toLower(std::string(host));
  if (h == "localhost" || h.ends_with(".localhost") || h == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

Result<UrlFacts> checkControlPlaneUrl(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    return fail("control plane url \"" + std::string(url) + "\" has no scheme: want http:// or https://");
  }
  UrlFacts facts;
  facts.scheme = toLower(std::string(url.substr(0, sep)));
  if (facts.scheme != "http" && facts.scheme != "https") {
    return fail("control plane url scheme \"" + std::string(url.substr(0, sep)) + "\" is not http or https");
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information is cut off before the port is looked for; in "user:pw@host:8080" the first
  // colon would otherwise end the host.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("control plane url has an unclosed [ in its host");
    facts.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return fail("control plane url has text after its [host]");
    if (!after.empty()) port = after.substr(1);
  } else {
    std::size_t colon = authority.find(':');
    facts.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (facts.host.empty()) return fail("control plane url has no host");
  if (authority.find(':') != std::string_view::npos && !authority.starts_with("[") && port.empty()) {
    return fail("control plane url has an empty port");
  }
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so "80x" is caught by the end
    // pointer, and "70000" parses but is out of range.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return fail("control plane url port \"" + std::string(port) + "\" is not a number from 1 to 65535");
    }
  }
  facts.loopback = isLoopbackHost(facts.host);
  return facts;
}

std::string plainHttpWarning(const UrlFacts& facts) {
  if (facts.scheme != "http" || facts.loopback) return "";
  return "control plane url uses plain http to " + facts.host +
         ": the agent token and every task travel unencrypted; use https";
}

Status checkPollSeconds(std::int64_t seconds) {
  if (seconds < 1) return fail("poll interval " + std::to_string(seconds) + " s is too short: at least 1 s");
  return {};
}

Result<bool> parseSelfUpdateSetting(std::string_view value) {
  std::string v = toLower(std::string(trimSpace(value)));
  if (v.empty() || v == "on" || v == "true" || v == "1" || v == "yes") return true;
  if (v == "off" || v == "false" || v == "0" || v == "no") return false;
  return fail("QUILLMERE_SELF_UPDATE \"" + std::string(value) + "\" is neither on nor off");
}

}  // namespace qm
