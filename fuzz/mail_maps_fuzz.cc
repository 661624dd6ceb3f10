// Edits of the mail map files on a map whose old content is the input: an
// upsert leaves exactly the new line for its key and every other line as it
// was, a removal leaves no line of the key, and the domains map never keeps
// a catch-all beside a domain.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz_support.h"
#include "mail/mail_maps.h"

namespace {

// Keys and values as the callers build them: one line, no blanks at the ends.
std::string oneLine(std::string text, bool spaces) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || (!spaces && qm::isAsciiSpace(static_cast<unsigned char>(c)))) continue;
    out += c;
  }
  return std::string(qm::trimSpace(out));
}

std::vector<std::string> others(const std::vector<std::string>& lines, std::string_view key) {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    if (!qm::lineMatchesKey(line, key)) kept.push_back(line);
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string key = oneLine(in.ConsumeRandomLengthString(64), false);
  const std::string value = oneLine(in.ConsumeRandomLengthString(128), true);
  const bool colon = in.ConsumeBool();
  const std::string domain = oneLine(in.ConsumeRandomLengthString(64), false);
  const std::string old = in.ConsumeRemainingBytesAsString();
  if (key.empty() || value.empty()) return 0;
  const std::string separator = colon ? ":" : " ";

  qm::fuzz::ScratchDir scratch;
  const qm::MailMapFiles files{.dir = scratch.path() + "/etc"};
  std::filesystem::create_directories(files.dir);
  for (const std::string& path : {files.aliases(), files.domains()}) std::ofstream(path, std::ios::binary) << old;

  const std::vector<std::string> before = qm::readLines(files.aliases()).value();
  if (qm::upsertLine(files.aliases(), key, separator, value)) {
    const std::vector<std::string> after = qm::readLines(files.aliases()).value();
    const std::string line = std::string(qm::trimSpace(key + separator + value));
    FUZZ_CHECK(others(after, key) == others(before, key));
    bool found = false;
    for (const std::string& l : after) {
      if (qm::lineMatchesKey(l, key)) {
        FUZZ_CHECK(l == line);
        found = true;
      }
    }
    FUZZ_CHECK(found && qm::lineHasKey(files.aliases(), key, separator));
  }
  if (qm::removeMailboxLine(files.aliases(), key)) {
    const std::vector<std::string> after = qm::readLines(files.aliases()).value();
    FUZZ_CHECK(others(after, key) == after);
    FUZZ_CHECK(after == others(before, key));
  }

  if (qm::upsertVirtualMailboxDomain(files, domain) && !qm::trimSpace(domain).empty()) {
    const std::vector<std::string> lines = qm::readLines(files.domains()).value();
    bool found = false;
    for (const std::string& l : lines) {
      FUZZ_CHECK(!qm::isCatchAllDomainLine(l));
      found = found || l == qm::virtualDomainKey(domain) + " OK";
    }
    FUZZ_CHECK(found);
  }
  return 0;
}
