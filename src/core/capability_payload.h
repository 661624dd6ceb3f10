// The one flat parameter record of every capability. Each capability reads
// only the fields it needs; absent fields stay empty, zero or false.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"

namespace qm {

struct CapabilityPayload {
  std::string actorId;
  std::string agencyId;
  std::string serverId;
  std::string siteId;
  std::string jobId;
  std::string clientId;
  std::string name;
  std::string domain;
  std::string hostname;
  std::string runtime;
  std::string status;
  std::string storageTarget;
  std::string databaseId;
  std::string username;
  std::string sshUser;
  std::string sshPassword;
  std::string engine;
  std::string recordId;
  std::string path;
  std::string content;
  std::string mailbox;
  std::string password;
  std::string action;
  std::int64_t quotaGb = 0;
  std::string backupId;
  std::string archivePath;
  std::string archiveSha256;
  std::string deploymentId;
  std::string buildCommand;
  std::string startCommand;
  std::string accessMode;
  std::string healthPath;
  std::string type;
  std::string value;
  std::int64_t ttl = 0;
  std::vector<std::string> includes;
  bool dryRun = false;
  std::map<std::string, std::string> backupConfig;
  std::map<std::string, std::string> env;
};

// Reads a JSON value (null gives an all-empty record).
Result<CapabilityPayload> readCapabilityPayload(const Json& value);

}  // namespace qm
