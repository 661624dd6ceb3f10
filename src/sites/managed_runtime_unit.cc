/*
 * Turns a domain, a runtime and a port into the parts of a systemd service. The start command is
 * built first and comes back in through the settings, which are then poured into one fixed
 * template. Nothing here writes a file or calls systemd; the host is asked only whether a
 * runtime's program is installed.
 */
#include "sites/managed_runtime_unit.h"

#include "accounts/account_step.h"
#include "base/path.h"
#include "host/runner.h"
#include "sites/runtime_names.h"
#include "core/site_identity.h"
#include "sites/text_template.h"

namespace qm {
namespace {

// Placeholders are filled by position, so their order must match the list in
// managedRuntimeUnitText. refreshManagedRuntimeAccount searches for the Description and
// PUBLIC_ROOT lines word for word; if they change here alone, it returns without updating the
// account.
constexpr std::string_view kUnitFormat =
    "[Unit]\n"
    "Description=quillMere managed site runtime for {}\n"
    "After=network-online.target docker.service\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "User={}\n"
    "Group={}\n"
    "WorkingDirectory={}\n"
    "Environment=PORT={}\n"
    "Environment=PUBLIC_ROOT={}\n"
    "ExecStart={}\n"
    "Restart=always\n"
    "RestartSec=5\n"
    "NoNewPrivileges=true\n"
    "PrivateTmp=true\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// Port 80 of the container is published on loopback only, and the public tree is mounted
// read-only.
constexpr std::string_view kDockerCommand =
    "/usr/bin/docker run --rm --name {} -p 127.0.0.1:{}:80 -v {}:/usr/share/nginx/html:ro nginx:alpine";
constexpr std::string_view kNodeCommand = "/usr/bin/env node {}";
constexpr std::string_view kUvicornCommand = "/usr/bin/env uvicorn app:app --host 127.0.0.1 --port {}";
constexpr std::string_view kGunicornCommand = "/usr/bin/env gunicorn --bind 127.0.0.1:{} app:app";
constexpr std::string_view kStaticServerCommand =
    "/usr/bin/env python3 -m http.server {} --bind 127.0.0.1 --directory {}";

}  // namespace

std::string managedRuntimeUnitName(std::string_view domain) {
  return "quillmere-site-" + safeFilePart(domain) + ".service";
}

std::string managedRuntimeUnitPath(std::string_view domain) {
  return std::string(kSystemdUnitDir) + "/" + managedRuntimeUnitName(domain);
}

Result<std::string> managedRuntimeCommand(std::string_view domain, std::string_view normalRuntime,
                                          std::string_view siteRoot, std::string_view publicDir, int port) {
  std::string p = std::to_string(port);
  if (normalRuntime == kRuntimeDocker && binaryExists("docker")) {
    return fillTemplate(kDockerCommand, {"quillmere-" + safeFilePart(domain), p, publicDir});
  }
  if (normalRuntime == kRuntimeNodejs && binaryExists("node")) {
    // No port is passed on this command line; the unit's PORT variable carries it.
    return fillTemplate(kNodeCommand, {cleanPath(std::string(siteRoot) + "/server.js")});
  }
  // Both Python servers import app:app from the working directory, which the unit sets to the site
  // root.
  if (normalRuntime == kRuntimeFastapi && binaryExists("uvicorn")) return fillTemplate(kUvicornCommand, {p});
  if (normalRuntime == kRuntimeGunicorn && binaryExists("gunicorn")) return fillTemplate(kGunicornCommand, {p});
  return fillTemplate(kStaticServerCommand, {p, publicDir});
}

std::string managedRuntimeUnitText(const ManagedUnitSettings& settings) {
  // Values are not checked here: writeManagedRuntimeService does that first, as a line break would
  // add a unit line.
  return fillTemplate(kUnitFormat, {settings.domain, settings.user, siteUserGroup(settings.user), settings.siteRoot, std::to_string(settings.port), settings.publicDir,
                                    settings.command});
}

}  // namespace qm
