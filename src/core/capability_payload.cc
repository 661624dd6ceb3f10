/*
 * Turns a parsed JSON document into the flat parameter record that capability handlers take. The
 * chain binds each key to a member of one local record, and readFrom then fills them from the
 * value.
 */
#include "core/capability_payload.h"

namespace qm {

Result<CapabilityPayload> readCapabilityPayload(const Json& value) {
  // A member without a row below keeps the default it starts with here. A new parameter therefore
  // needs both a member in the record and a row in the chain, of the matching kind: text, integer,
  // boolean, textList or textMap.
  CapabilityPayload p;
  // A field named twice ({"domain":"a.com","DOMAIN":"b.com"}) is refused:
  // which site a request acts on may not hang on the order of its keys.
  QM_TRY(JsonFields()
             .oncePerField()
             .text("actorId", p.actorId)
             .text("agencyId", p.agencyId)
             .text("serverId", p.serverId)
             .text("siteId", p.siteId)
             .text("jobId", p.jobId)
             .text("clientId", p.clientId)
             .text("name", p.name)
             .text("domain", p.domain)
             .text("hostname", p.hostname)
             .text("runtime", p.runtime)
             .text("status", p.status)
             .text("storageTarget", p.storageTarget)
             .text("databaseId", p.databaseId)
             .text("username", p.username)
             .text("sshUser", p.sshUser)
             .text("sshPassword", p.sshPassword)
             .text("engine", p.engine)
             .text("recordId", p.recordId)
             .text("path", p.path)
             .text("content", p.content)
             .text("mailbox", p.mailbox)
             .text("password", p.password)
             .text("action", p.action)
             .integer("quotaGb", p.quotaGb)
             .text("backupId", p.backupId)
             .text("archivePath", p.archivePath)
             .text("archiveSha256", p.archiveSha256)
             .text("deploymentId", p.deploymentId)
             .text("buildCommand", p.buildCommand)
             .text("startCommand", p.startCommand)
             .text("accessMode", p.accessMode)
             .text("healthPath", p.healthPath)
             .text("type", p.type)
             .text("value", p.value)
             .integer("ttl", p.ttl)
             .textList("includes", p.includes)
             .boolean("dryRun", p.dryRun)
             .textMap("backupConfig", p.backupConfig)
             .textMap("env", p.env)
             .readFrom(value));
  // Reached only when the value was read without an error. Which fields a capability requires, and
  // whether their contents make sense, is not checked here.
  return p;
}

}  // namespace qm
