/*
 * Writes log lines to stderr after hiding registered secrets and escaping control characters.
 * detectJournalStderr sets one shared flag that picks between a journal priority prefix and a
 * local time stamp; until it is called, lines carry the time stamp. The secret list is shared too,
 * and a secret is hidden only in lines built after it was added.
 */
#include "base/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qm {
namespace {

std::vector<std::string>& secrets() {
  static std::vector<std::string> list;
  return list;
}

bool& journalOutput() {
  static bool journal = false;
  return journal;
}

std::string redacted(std::string_view message) {
  std::string text(message);
  for (const std::string& secret : secrets()) {
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "[redacted]");
      // Skips the 10 characters of the replacement, so a secret that occurs within "[redacted]"
      // cannot match it again and loop forever.
      at += 10;
    }
    // A body cut to its first bytes can end inside an echoed secret; hide
    // such a tail once it is half the secret (at most 8 bytes) or more.
    std::size_t least = std::min<std::size_t>(8, (secret.size() + 1) / 2);
    // Tries the longest possible tail first; whole secrets were already replaced, hence size minus
    // 1. A 10-byte secret hides tails of 9 down to 5 bytes.
    for (std::size_t n = std::min(secret.size() - 1, text.size()); n >= least && n > 0; --n) {
      if (text.compare(text.size() - n, n, secret, 0, n) == 0) {
        text.replace(text.size() - n, n, "[redacted]");
        break;
      }
    }
  }
  return text;
}

template <class T>
bool parseWhole(std::string_view text, T& value) {
  if (text.empty()) return false;
  auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text left over after the digits fails, so "12x" is no number.
  return ec == std::errc() && at == text.data() + text.size();
}

}  // namespace

void addLogSecret(std::string secret) {
  if (secret.size() >= kShortestLogSecret) secrets().push_back(std::move(secret));
}

std::string logText(std::string_view message) {
  // Redaction comes before escaping: a secret with a newline in it would no longer match once that
  // became \n.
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
          // Bytes from 0x80 up pass too, so UTF-8 text stays readable.
          out += ch;
        }
    }
  }
  return out;
}

std::string logLineText(LogLevel level, std::string_view message, bool journal, std::time_t now) {
  std::string line;
  if (journal) {
    line = "<" + std::to_string(static_cast<int>(level)) + ">";
  } else {
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    line = stamp;
  }
  line += logText(message);
  line += '\n';
  return line;
}

bool journalStreamNames(const char* journalStream, dev_t dev, ino_t ino) {
  if (journalStream == nullptr) return false;
  std::string_view value(journalStream);
  std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long wantDev = 0, wantIno = 0;
  if (!parseWhole(value.substr(0, colon), wantDev) || !parseWhole(value.substr(colon + 1), wantIno)) return false;
  return wantDev == static_cast<unsigned long long>(dev) && wantIno == static_cast<unsigned long long>(ino);
}

void detectJournalStderr() {
  struct stat st {};
  // A child can inherit JOURNAL_STREAM while its stderr goes elsewhere, so the variable counts
  // only when its device and inode numbers are those of stderr.
  journalOutput() = ::fstat(STDERR_FILENO, &st) == 0 && journalStreamNames(std::getenv("JOURNAL_STREAM"), st.st_dev, st.st_ino);
}

bool logToJournal() { return journalOutput(); }

void logLine(LogLevel level, std::string_view message) {
  std::string line = logLineText(level, message, journalOutput(), std::time(nullptr));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qm
