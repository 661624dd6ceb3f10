// A site's managed runtime: for runtimes that put an application behind
// nginx, the port record, the starter files and the systemd unit, all made
// sure of on every call; plus the starter index page that follows the runtime.
#pragma once

#include <string_view>

#include "base/error.h"
#include "core/site.h"

namespace qm {

struct ManagedRuntime {
  bool managed = false;
  int port = 0;  // 0 when not managed
};

// Nothing happens for the PHP and standalone runtimes (an earlier unit stays).
Result<ManagedRuntime> ensureManagedRuntime(std::string_view domain, std::string_view runtime,
                                            std::string_view publicDir);

// The coming-soon page (or the re-rendered one) and the runtime's starter file
// in the site root, the parent of publicDir; existing files are kept.
Status ensureStarterFiles(std::string_view domain, std::string_view normalRuntime, std::string_view publicDir);

// Re-renders public/index.html for the runtime while it is still a starter
// page; an owner's page is never touched.
Status refreshComingSoonRuntime(std::string_view domain, std::string_view runtime, std::string_view publicDir);

// Writes the unit, reloads systemd and enables and starts the unit (a running
// unit is not restarted).
Status writeManagedRuntimeService(std::string_view domain, std::string_view normalRuntime,
                                  std::string_view publicDir, int port);

// The site's starter unit, when it has one, runs as the account that holds
// its public tree (a grant to a named account hands the tree over); it is
// written again and restarted when that account changed. A deployment's
// unit runs its release as the account that deployed it and is left alone.
Status refreshManagedRuntimeAccount(const Site& site);

}  // namespace qm
