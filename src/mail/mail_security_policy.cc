/*
 * Turns a JSON policy into Postfix and Rspamd settings and puts them into effect. Parsing fills a
 * MailSecurityPolicy, from which pure functions build the sender table and the list of main
 * settings; only the apply and write functions touch the host. The order matters: the table is
 * written and compiled before postconf points Postfix at it, Rspamd is set up next, and 'postfix
 * check' must pass before the mail services reload. A failed step returns at once, and what
 * earlier steps wrote stays on disk.
 */
#include "mail/mail_security_policy.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/atomic_file.h"
#include "base/file_write.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "host/runner.h"
#include "host/service_manager.h"
#include "host/user_ids.h"
#include "mail/mailbox.h"
#include "core/site_identity.h"

namespace qm {
namespace {

constexpr std::chrono::seconds kOwnershipLimit{10};
constexpr std::chrono::seconds kPostmapLimit{30};
constexpr std::chrono::seconds kCheckLimit{20};

Status readPolicySender(const Json& value, MailPolicySender& sender) {
  return JsonFields()
      .text("domain", sender.domain)
      .text("mailbox", sender.mailbox)
      .text("reason", sender.reason)
      .readFrom(value);
}

Status readPolicy(const Json& doc, MailSecurityPolicy& policy) {
  return JsonFields()
      .integer("mailboxHourlyLimit", policy.mailboxHourlyLimit)
      .integer("domainDailyLimit", policy.domainDailyLimit)
      .integer("newMailboxDailyLimit", policy.newMailboxDailyLimit)
      .custom("suspendedSenders",
              [&policy](const Json& value) -> Status {
                if (!value.is_array()) {
                  return fail("cannot read " + jsonTypeName(value) +
                              " as array of senders for key \"suspendedSenders\"");
                }
                // The senders are gathered aside and moved into the policy only once each item has
                // been read, so an error in the third sender does not leave the first two behind.
                std::vector<MailPolicySender> list;
                for (const Json& item : value) {
                  MailPolicySender sender;
                  QM_TRY(readPolicySender(item, sender));
                  list.push_back(std::move(sender));
                }
                policy.suspendedSenders = std::move(list);
                return {};
              })
      .readFrom(doc);
}

// The text handed back to the sending client: one line, never empty.
std::string senderReason(std::string_view reason) {
  // In a Postfix table a line feed would end the entry and start another, so line breaks become
  // spaces: 'Spam<LF>burst' turns into 'Spam burst'. Trimming comes first, so a reason of white
  // space alone gets the default text.
  std::string text(trimSpace(reason));
  if (text.empty()) text = std::string(kDefaultSuspensionReason);
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return text;
}

}  // namespace

Result<MailSecurityPolicy> parseMailSecurityPolicy(std::string_view value) {
  MailSecurityPolicy policy;
  // Blank text skips the JSON parser, which leaves the defaults from the struct in place.
  if (!trimSpace(value).empty()) {
    Json doc = QM_TRY_CTX(parseJson(value), "parse mail security policy");
    QM_TRY_CTX(readPolicy(doc, policy), "parse mail security policy");
  }
  const MailSecurityPolicy defaults;
  // Postfix reads a client rate limit of 0 as no limit at all, so a 0 or a negative number must
  // not get through. A mailbox limit of 0 or -5 becomes 60; the limits are replaced one by one, so
  // a valid neighbour keeps its value.
  if (policy.mailboxHourlyLimit < 1) policy.mailboxHourlyLimit = defaults.mailboxHourlyLimit;
  if (policy.domainDailyLimit < 1) policy.domainDailyLimit = defaults.domainDailyLimit;
  if (policy.newMailboxDailyLimit < 1) policy.newMailboxDailyLimit = defaults.newMailboxDailyLimit;
  return policy;
}

std::vector<std::string> senderAccessLines(const MailSecurityPolicy& policy) {
  std::vector<std::string> lines;
  for (const MailPolicySender& sender : policy.suspendedSenders) {
    const std::string reason = senderReason(sender.reason);
    const std::string mailbox = toLower(trimSpace(sender.mailbox));
    // A sender without a mailbox suspends its whole domain, with one line for the bare name and
    // one with '@' in front. When a mailbox is given, the domain field is not used, and an invalid
    // mailbox yields no line rather than widening the suspension to the domain.
    if (mailbox.empty()) {
      Result<std::string> domain = normalizeDomain(sender.domain);
      if (!domain) continue;
      lines.push_back(*domain + " REJECT " + reason);
      lines.push_back("@" + *domain + " REJECT " + reason);
    } else if (isMailAddress(mailbox)) {
      lines.push_back(mailbox + " REJECT " + reason);
    }
  }
  // Sorting makes the table independent of the order in the request, so the same senders and
  // reasons give the same file.
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string senderAccessText(const std::vector<std::string>& lines) { return join(lines, "\n") + "\n"; }

// The 'hash:' prefix makes Postfix look up the compiled table beside senderAccessPath, so that
// path must have gone through postmap first. Expects a mailbox limit of at least 1, as the parser
// ensures, because the cast to unsigned would turn a negative number into a huge one. A limit of
// 60 gives 120 recipients. With 'tempfail', mail is put off rather than let through unfiltered
// when the milter does not answer.
std::vector<std::pair<std::string, std::string>> postfixPolicySettings(const MailSecurityPolicy& policy,
                                                                       std::string_view senderAccessPath) {
  // Twice the hourly limit stays exact even for the largest accepted value.
  const auto recipients = static_cast<std::uint64_t>(policy.mailboxHourlyLimit) * 2;
  return {
      {"smtpd_relay_restrictions", "permit_mynetworks permit_sasl_authenticated defer_unauth_destination"},
      {"smtpd_sender_restrictions", "reject_non_fqdn_sender reject_unknown_sender_domain check_sender_access hash:" +
                                        std::string(senderAccessPath) + " permit"},
      {"smtpd_client_message_rate_limit", std::to_string(policy.mailboxHourlyLimit)},
      {"smtpd_client_recipient_rate_limit", std::to_string(recipients)},
      {"smtpd_client_connection_rate_limit", "30"},
      {"anvil_rate_time_unit", "60s"},
      {"smtpd_recipient_limit", "50"},
      {"default_destination_concurrency_limit", "10"},
      {"default_destination_rate_delay", "1s"},
      {"smtp_destination_concurrency_limit", "5"},
      {"smtp_destination_rate_delay", "1s"},
      {"smtpd_milters", "inet:127.0.0.1:11332"},
      {"non_smtpd_milters", "inet:127.0.0.1:11332"},
      {"milter_protocol", "6"},
      {"milter_default_action", "tempfail"},
  };
}

// Score thresholds, where the highest one reached decides: a score of 7 adds the header, 16
// rejects, and 3 triggers none of them.
std::string rspamdActionsConf() { return "reject = 15;\nadd_header = 6;\ngreylist = 4;\n"; }

std::string rspamdMilterHeadersConf() {
  return "extended_spam_headers = true;\n"
         "use = [\"x-spamd-result\", \"x-rspamd-server\", \"authentication-results\"];\n";
}

Status writeRspamdOutboundPolicy() { return writeRspamdOutboundPolicy(MailPolicyPaths{}); }

// Both files are in place before the check, since configtest reads the installed configuration.
Status writeRspamdOutboundPolicy(const MailPolicyPaths& paths) {
  QM_TRY_CTX(makeDirs(paths.rspamdLocalDir, 0755), "create Rspamd local config directory");
  const FileAttributes attributes{.mode = 0644, .keepExisting = true};
  QM_TRY_CTX(writeFileAtomic(paths.actionsConf(), rspamdActionsConf(), attributes), "write Rspamd actions policy");
  QM_TRY_CTX(writeFileAtomic(paths.milterHeadersConf(), rspamdMilterHeadersConf(), attributes),
             "write Rspamd milter headers policy");
  if (binaryExists("rspamadm")) {
    RunOutput checked = runCommand(kCheckLimit, "rspamadm", {"configtest"});
    // Returning here skips the reload, so a running Rspamd keeps the settings it has already
    // loaded.
    if (!checked.ok()) return fail(Error::wrapWithOutput("validate Rspamd policy", *checked.error, checked.output));
  }
  // A restart is tried only when the reload fails, and its result is ignored, so this step cannot
  // make the policy fail.
  if (binaryExists("systemctl") && !systemctlReload(kCheckLimit, "rspamd").ok()) {
    (void)systemctlRestart(kCheckLimit, "rspamd");
  }
  return {};
}

Result<std::string> mailSecurityPolicyApply(const CapabilityPayload& payload, const MailPolicyPaths& paths) {
  const MailSecurityPolicy policy = QM_TRY(parseMailSecurityPolicy(payload.value));
  // An existing directory keeps the mode the installer gave it (Postfix and
  // Dovecot must reach the maps inside).
  QM_TRY_CTX(makeDirs(paths.maps.dir, 0750), "create quillMere mail policy directory");

  const std::vector<std::string> lines = senderAccessLines(policy);
  const std::string access = paths.senderAccess();
  // A new table is Postfix's to read from the start, not only after the
  // chown below; an existing one keeps its owner, group and mode.
  FileAttributes attributes{.mode = 0640, .keepExisting = true};
  // If the group is unknown on this host, the gid stays unset and the write goes ahead without it.
  if (!paths.senderAccessGroup.empty()) {
    if (Result<gid_t> gid = groupIdOf(paths.senderAccessGroup)) attributes.gid = *gid;
  }
  QM_TRY_CTX(writeFileAtomic(access, senderAccessText(lines), attributes), "write Postfix sender access policy");
  (void)runCommand(kOwnershipLimit, "chown", {"root:postfix", access});

  // postmap compiles the text file just written, so it must follow the write. Its failure is
  // fatal, as the settings below rely on the compiled table.
  RunOutput compiled = runCommand(kPostmapLimit, "postmap", {access});
  if (!compiled.ok()) {
    return fail(Error::wrapWithOutput("compile Postfix sender access policy", *compiled.error, compiled.output));
  }
  // postmap produces this second file itself, so the attributes given to the text file do not
  // cover it and its owner and mode are set separately.
  const std::string db = access + ".db";
  (void)runCommand(kOwnershipLimit, "chown", {"root:postfix", db});
  (void)runCommand(kOwnershipLimit, "chmod", {"0640", db});

  // postconf -e edits main.cf one setting at a time. The error names the setting that failed, and
  // those before it stay changed.
  for (const auto& [name, value] : postfixPolicySettings(policy, access)) {
    RunOutput set = runCommand(kCheckLimit, "postconf", {"-e", name + " = " + value});
    if (!set.ok()) return fail(Error::wrapWithOutput("apply Postfix policy " + name, *set.error, set.output));
  }

  // Comes before the Postfix reload, because the settings above send mail through the milter.
  QM_TRY(writeRspamdOutboundPolicy(paths));

  // The last gate: a configuration that Postfix rejects is reported here and the reload below is
  // not reached.
  RunOutput checked = runCommand(kCheckLimit, "postfix", {"check"});
  if (!checked.ok()) return fail(Error::wrapWithOutput("validate Postfix policy", *checked.error, checked.output));

  // Also recompiles the mailbox, alias and domain maps and reloads Dovecot. Its failures do not
  // show in the result.
  reloadMailServices(paths.maps);
  return "Applied quillMere mail reputation policy: hourly client limit=" + std::to_string(policy.mailboxHourlyLimit) +
         ", domain daily limit=" + std::to_string(policy.domainDailyLimit) +
         ", suspended senders=" + std::to_string(lines.size()) + ", Rspamd outbound filtering required";
}

Result<std::string> capabilityMailSecurityPolicyApply(CapabilityPayload payload) {
  return mailSecurityPolicyApply(payload, {});
}

}  // namespace qm
