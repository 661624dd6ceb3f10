#include "agent/capability_table.h"

#include "accounts/ssh_access.h"
#include "certificates/issue_ssl.h"
#include "databases/create_database.h"
#include "deploy/deploy_diagnostics.h"
#include "deploy/site_app_deploy.h"
#include "deploy/site_diagnostics.h"
#include "mail/mailbox.h"
#include "sites/site_files.h"
#include "sites/site_lifecycle.h"

namespace qm {
namespace {

CapabilityHandler noop(std::string message) {
  return [message = std::move(message)](CapabilityPayload p) { return capabilityNoop(message, p); };
}

}  // namespace

const CapabilityTable& capabilityTable() {
  static const CapabilityTable table = {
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
  };
  return table;
}

}  // namespace qm
