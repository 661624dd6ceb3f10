// The mail of a cPanel account: Maildirs copied into the mail store and
// entered, with the account's aliases and forwarders, into the mail maps.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

#include "cpanel/import_report.h"
#include "mail/mailbox.h"

namespace qm {

// "local@domain" for each mailbox folder below <domain>/<local>/.
std::vector<std::string> detectMailboxes(const std::string& mailFolder);
// "source -> destination" from the va/ and etc/valiases/ files.
std::vector<std::string> detectMailAliases(const std::string& accountRoot);
// domain equals target or ends with "." + target.
bool belongsToImportedDomain(std::string_view domain, std::string_view target);

// What the server already says about a mail domain below the import's own.
struct MailDomainFacts {
  // The one host-name check: fails when another site serves the name.
  std::function<Status(const std::string& host)> hostNameFree;
  // The site whose import took the domain's mail before, if any.
  std::function<std::optional<std::string>(const std::string& domain)> importedFor;
  // Some mailbox, alias or Maildir of the domain exists.
  std::function<bool(const std::string& domain)> hasMail;
};

// Why the import for target may not take the mail of domain (target itself
// or a name below it), or nothing when it may. Its own domain is always its
// own; a name below it is another site's when that site serves it or a name
// between it and target, and is held when it has mail this site's imports
// did not bring.
std::optional<std::string> mailDomainRefusal(const std::string& domain, const std::string& target,
                                             const MailDomainFacts& facts);

struct CpanelMailPaths {
  MailboxPaths mail;
  // One root-only file per name below an import's domain whose mail that
  // import took, holding the site's domain.
  std::string claims = "/etc/quillmere/imported-mail";
};

struct MailRestore {
  std::vector<ImportComponentReport> lines;
  std::vector<std::string> mailboxes;
  std::vector<std::string> aliases;
};
// The mail of the import's domain and of free names below it; every other
// mailbox and alias of the domain's tree is named as skipped, with why.
MailRestore restoreCpanelMail(const std::string& accountRoot, std::string_view domain, bool dryRun,
                              const CpanelMailPaths& paths = {});

}  // namespace qm
