// The mail of a cPanel account: Maildirs copied into the mail store and
// entered, with the account's aliases and forwarders, into the mail maps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cpanel/import_report.h"
#include "mail/mailbox.h"

namespace qm {

// "local@domain" for each mailbox folder below <domain>/<local>/.
std::vector<std::string> detectMailboxes(const std::string& mailFolder);
// "source -> destination" from the va/ and etc/valiases/ files.
std::vector<std::string> detectMailAliases(const std::string& accountRoot);
// domain equals target or ends with "." + target.
bool belongsToImportedDomain(std::string_view domain, std::string_view target);

struct MailRestore {
  std::vector<ImportComponentReport> lines;
  std::vector<std::string> mailboxes;
  std::vector<std::string> aliases;
};
MailRestore restoreCpanelMail(const std::string& accountRoot, std::string_view domain, bool dryRun,
                              const MailboxPaths& paths = {});

}  // namespace qm
