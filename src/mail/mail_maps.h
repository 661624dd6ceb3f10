// The mail map files under /etc/quillmere that Postfix and Dovecot read:
// one entry per line, each file rewritten whole through the atomic writer
// (a new file 0600, an existing one keeps the owner, group and mode the
// installer gave it so that Postfix and Dovecot can still read it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm {

// Where the map files live; tests point it at a temporary directory.
struct MailMapFiles {
  std::string dir = "/etc/quillmere";
  std::string mailboxes() const { return dir + "/postfix-virtual-mailboxes"; }
  std::string aliases() const { return dir + "/postfix-virtual-aliases"; }
  std::string domains() const { return dir + "/postfix-virtual-domains.regexp"; }
  std::string users() const { return dir + "/dovecot-users"; }
};

// Trimmed non-blank lines; a missing file has none. Any other read failure
// is an error, so that no edit rewrites a map it could not read.
Result<std::vector<std::string>> readLines(const std::string& path);
// Some line begins with key + separator (only that separator).
bool lineHasKey(const std::string& path, std::string_view key, std::string_view separator);
// A line belongs to key when it starts with key and a space or a colon.
bool lineMatchesKey(std::string_view line, std::string_view key);
// Every line of key becomes key + separator + value, or that line is appended.
Status upsertLine(const std::string& path, std::string_view key, std::string_view separator,
                  std::string_view value);
// Drops every line of key; the file is rewritten (or created) in any case.
Status removeMailboxLine(const std::string& path, std::string_view key);

// '/^example\.com$/ OK' for the domain, trimmed and lower-cased.
std::string virtualDomainKey(std::string_view domain);
bool isCatchAllDomainLine(std::string_view line);
Status upsertVirtualMailboxDomain(const MailMapFiles& files, std::string_view domain);
Status removeCatchAllVirtualMailboxDomain(const MailMapFiles& files);
// Compiles the Postfix maps and reloads Postfix and Dovecot; failures leave
// the services on their previous data and are not reported.
void reloadMailServices(const MailMapFiles& files);

}  // namespace qm
