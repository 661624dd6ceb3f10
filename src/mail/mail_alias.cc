/*
 * Turns a request's mailbox and value into one line of the Postfix alias map, or takes that line
 * out. An update checks the source address and the destination list before it touches a file, then
 * writes the alias line and the source's domain, and last compiles and reloads. A delete follows
 * the same path without destinations and leaves the domain's line in place. The first step that
 * returns an error ends the request.
 */
#include "mail/mail_alias.h"

#include <algorithm>

#include "base/text.h"
#include "mail/mailbox.h"

namespace qm {
namespace {

constexpr std::size_t kMaxDestinations = 10;

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';'; }

// Only a complete address may be a source: a bare '@domain' would be a catch-all.
Result<std::string> aliasSource(const CapabilityPayload& payload) {
  std::string source = toLower(trimSpace(payload.mailbox));
  // An alias has no Maildir, so the address rule alone applies.
  if (!isMailAddress(source)) return fail("invalid mailbox");
  return source;
}

std::string joined(const std::vector<std::string>& items, std::string_view glue) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += glue;
    out += item;
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> parseAliasDestinations(std::string_view text) {
  std::vector<std::string> list;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSeparator(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isSeparator(text[i])) ++i;
    // After a trailing separator the substring is empty, and the test below skips it.
    std::string field = toLower(trimSpace(text.substr(start, i - start)));
    if (field.empty() || std::find(list.begin(), list.end(), field) != list.end()) continue;
    if (!isMailAddress(field)) return fail("invalid alias destination: " + field);
    list.push_back(std::move(field));
  }
  if (list.empty()) return fail("at least one alias destination is required");
  // Counted once repeats are gone: eleven fields with one repeat still pass.
  if (list.size() > kMaxDestinations) return fail("aliases can forward to at most 10 destinations");
  return list;
}

Result<std::string> mailAliasUpdate(const CapabilityPayload& payload, const MailMapFiles& files) {
  std::string source = QM_TRY(aliasSource(payload));
  std::vector<std::string> destinations = QM_TRY(parseAliasDestinations(payload.value));
  const std::string targets = joined(destinations, ", ");
  QM_TRY(upsertLine(files.aliases(), source, " ", targets));
  // The text after '@' is the domain. It must be in its map before the reload, which compiles both
  // files.
  QM_TRY(upsertVirtualMailboxDomain(files, source.substr(source.find('@') + 1)));
  reloadMailServices(files);
  return "mail alias " + source + " now forwards to " + targets;
}

Result<std::string> mailAliasDelete(const CapabilityPayload& payload, const MailMapFiles& files) {
  std::string source = QM_TRY(aliasSource(payload));
  // An address without a line is no error: the same entries are written back and the reload still
  // runs.
  QM_TRY(removeMailboxLine(files.aliases(), source));
  reloadMailServices(files);
  return "mail alias " + source + " removed from Postfix virtual alias map";
}

Result<std::string> capabilityMailAliasUpdate(CapabilityPayload payload) { return mailAliasUpdate(payload, {}); }
Result<std::string> capabilityMailAliasDelete(CapabilityPayload payload) { return mailAliasDelete(payload, {}); }

}  // namespace qm
