#include "base/log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace qm {
namespace {

std::vector<std::string>& secrets() {
  static std::vector<std::string> list;
  return list;
}

std::string redacted(std::string_view message) {
  std::string text(message);
  for (const std::string& secret : secrets()) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[redacted]");
      at += 10;
    }
    // A body cut to its first bytes can end inside an echoed secret; hide
    // such a tail once it is half the secret (at most 8 bytes) or more.
    std::size_t least = std::min<std::size_t>(8, (secret.size() + 1) / 2);
    for (std::size_t n = std::min(secret.size() - 1, text.size()); n >= least && n > 0; --n) {
      if (text.compare(text.size() - n, n, secret, 0, n) == 0) {
        text.replace(text.size() - n, n, "[redacted]");
        break;
      }
    }
  }
  return text;
}

}  // namespace

void addLogSecret(std::string secret) {
  if (!secret.empty()) secrets().push_back(std::move(secret));
}

std::string logText(std::string_view message) {
  std::string text = redacted(message);
  std::string out;
  out.reserve(text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line += logText(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qm
