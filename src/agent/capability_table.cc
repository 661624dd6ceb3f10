/*
 * Binds each capability name to the function that answers it, in one table that the agent loop is
 * handed. Most rows name a handler from the included headers directly. The three backup rows wrap
 * one shared function with a different first argument, and the two DNS rows get a handler built by
 * noop. A new capability needs a row here and the header of its handler.
 */
#include "agent/capability_table.h"

#include "backup/restore.h"
#include "backup/run_backup.h"
#include "certificates/issue_ssl.h"
#include "cpanel/cpanel_import.h"
#include "databases/create_database.h"
#include "deploy/deploy_diagnostics.h"
#include "deploy/site_app_deploy.h"
#include "deploy/site_diagnostics.h"
#include "mail/mail_alias.h"
#include "mail/mail_queue.h"
#include "mail/mail_security_policy.h"
#include "mail/mailbox.h"
#include "mail/mailbox_smoke_test.h"
#include "maintenance/security_tools.h"
#include "maintenance/system_updates.h"
#include "sites/site_files.h"
#include "sites/site_lifecycle.h"
#include "sites/site_ssh_access.h"

namespace qm {
namespace {

// Builds a handler around a fixed message, so that a capability with nothing to do on this host
// needs no function of its own. The payload is still passed on to capabilityNoop with the message.
CapabilityHandler noop(std::string message) {
  // The text is moved into the lambda because the handler stays in the table long after this
  // parameter is gone.
  return [message = std::move(message)](CapabilityPayload p) { return capabilityNoop(message, p); };
}

}  // namespace

// The table is built on the first call and lives until the program ends, so a caller may keep the
// reference. The language makes that first build happen once even if several threads arrive
// together.
const CapabilityTable& capabilityTable() {
  static const CapabilityTable table = {
      {"run_backup", [](CapabilityPayload p) { return capabilityRunBackup("site", std::move(p)); }},
      {"server_full_backup", [](CapabilityPayload p) { return capabilityRunBackup("server", std::move(p)); }},
      {"agency_server_backup",
       [](CapabilityPayload p) { return capabilityRunBackup("agency-server", std::move(p)); }},
      {"create_database", capabilityCreateDatabase},
      {"add_domain", capabilityAddDomain},
      {"file_write", capabilityFileWrite},
      {"create_site", capabilityCreateSite},
      {"file_delete", capabilityFileDelete},
      {"site_status", capabilitySiteStatus},
      {"site_runtime", capabilitySiteRuntime},
      {"add_dns_record", noop("DNS record accepted by control plane; external DNS providers apply records "
                              "outside the server agent.")},
      {"delete_dns_record", noop("DNS record deletion accepted by control plane; external DNS providers "
                                 "apply records outside the server agent.")},
      {"site_ssh_access", capabilitySiteSSHAccess},
      {"site_ssh_disable", capabilitySiteSSHDisable},
      {"site_app_deploy", capabilitySiteAppDeploy},
      {"site_diagnostics", capabilitySiteDiagnostics},
      {"deploy_diagnostics", capabilityDeployDiagnostics},
      {"issue_ssl", capabilityIssueSSL},
      {"mailbox_create", capabilityMailboxCreate},
      {"mailbox_update", capabilityMailboxUpdate},
      {"mailbox_delete", capabilityMailboxDelete},
      {"mail_security_policy_apply", capabilityMailSecurityPolicyApply},
      {"mail_queue_inspect", capabilityMailQueueInspect},
      {"mail_queue_action", capabilityMailQueueAction},
      {"mail_spam_check", capabilityMailSpamCheck},
      {"mail_alias_update", capabilityMailAliasUpdate},
      {"mail_alias_delete", capabilityMailAliasDelete},
      {"mailbox_smoke_test", capabilityMailboxSmokeTest},
      {"restore_backup", capabilityRestoreBackup},
      {"restore_readiness", capabilityRestoreReadiness},
      {"cpanel_import", capabilityCpanelImport},
      {"system_updates_check", capabilitySystemUpdatesCheck},
      {"system_updates_apply", capabilitySystemUpdatesApply},
      {"security_tool_status", capabilitySecurityToolStatus},
      {"security_tool_install", capabilitySecurityToolInstall},
  };
  return table;
}

}  // namespace qm
