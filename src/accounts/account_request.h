// What a request asks of a site's accounts: the only payload fields that
// accounts read, taken where the request enters.
#pragma once

#include <string>

#include "core/capability_payload.h"

namespace qm {

struct AccountRequest {
  std::string sshUser;
  std::string username;
  std::string sshPassword;
  std::string accessMode;
};

inline AccountRequest accountRequestOf(const CapabilityPayload& payload) {
  return {payload.sshUser, payload.username, payload.sshPassword, payload.accessMode};
}

}  // namespace qm
