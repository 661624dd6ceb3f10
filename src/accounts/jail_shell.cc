#include "accounts/jail_shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/path.h"
#include "base/text.h"
#include "host/runner.h"
#include "sites/site_identity.h"

namespace qm {

using namespace std::chrono_literals;

const std::vector<std::string>& jailDirectories() {
  static const std::vector<std::string> dirs = {"bin",     "etc", "lib", "lib64", "usr/bin",
                                                "usr/lib", "dev", "tmp", "public"};
  return dirs;
}

const std::vector<std::string>& jailPrograms() {
  static const std::vector<std::string> programs = {
      "/bin/bash",
      "/bin/sh",
      "/bin/ls",
      "/bin/cat",
      "/bin/pwd",
      "/bin/mkdir",
      "/bin/rm",
      "/bin/cp",
      "/bin/mv",
      "/bin/chmod",
      "/usr/bin/touch",
      "/usr/bin/find",
      "/usr/bin/grep",
      "/usr/bin/head",
      "/usr/bin/tail",
      "/usr/bin/nano",
      "/usr/bin/vim",
      "/usr/bin/tar",
      "/bin/tar",
      "/usr/bin/gzip",
      "/bin/gzip",
      "/usr/bin/gunzip",
      "/bin/gunzip",
      "/usr/bin/base64",
      "/bin/base64",
      "/usr/bin/scp",
      "/usr/bin/rsync",
      "/usr/bin/uname",
      "/bin/uname",
      "/usr/bin/whoami",
      "/usr/bin/id",
      "/usr/bin/env",
      "/usr/bin/du",
      "/bin/du",
      "/usr/bin/df",
      "/bin/df",
      "/usr/bin/stat",
      "/bin/stat",
      "/usr/bin/dirname",
      "/usr/bin/basename",
      "/usr/lib/openssh/sftp-server",
      "/usr/libexec/openssh/sftp-server",
  };
  return programs;
}

const std::vector<JailDevice>& jailDevices() {
  static const std::vector<JailDevice> devices = {
      {"dev/null", 1, 3}, {"dev/zero", 1, 5}, {"dev/random", 1, 8}, {"dev/urandom", 1, 9}};
  return devices;
}

std::vector<std::string> linkedLibraries(std::string_view lddOutput) {
  std::vector<std::string> paths;
  for (const std::string& field : fields(lddOutput)) {
    std::string_view f = trimSpace(field);
    if (!f.starts_with('/') || contains(f, "(")) continue;
    bool seen = false;
    for (const std::string& p : paths) seen = seen || p == f;
    if (!seen) paths.emplace_back(f);
  }
  return paths;
}

namespace {

Status copyContent(int from, int to) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemReason(errno));
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(systemReason(errno));
      }
      done += w;
    }
  }
}

}  // namespace

Result<JailCopy> copyFileIntoJail(const ConfinedDir& jail, const std::string& source, mode_t mode) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return JailCopy::missing;
    return fail(systemError("stat", source, errno));
  }
  if (S_ISDIR(st.st_mode)) return JailCopy::copied;
  if ((st.st_mode & 0111) != 0 && (mode & 0111) == 0) mode = 0755;

  // The same path inside the jail, cleaned so that it cannot climb out.
  std::string rel = cleanPath(source).substr(1);
  std::size_t slash = rel.rfind('/');
  std::string parentRel = slash == std::string::npos ? "" : rel.substr(0, slash);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (name.empty()) return JailCopy::copied;

  ConfinedDir::Opened parent = QM_TRY_CTX(jail.makeDirs(parentRel, 0755), "create jail path for " + source);

  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return failWrap("open " + source, systemReason(errno));
  UniqueFd input(in);

  ReplacementFile out = QM_TRY_CTX(ReplacementFile::create(parent.fd.get(), jail.full(parentRel), name, mode),
                                   "write " + source + " in jail");
  if (Status copied = copyContent(input.get(), out.fd()); !copied) {
    (void)out.close();
    return failWrap("copy " + source + " into jail", copied.error());
  }
  QM_TRY_CTX(out.close(), "close " + source + " in jail");
  QM_TRY_CTX(out.commit(), "write " + source + " in jail");
  return JailCopy::copied;
}

Result<JailCopy> copyBinaryIntoJail(const ConfinedDir& jail, const std::string& program) {
  JailCopy copied = QM_TRY(copyFileIntoJail(jail, program, 0755));
  if (copied == JailCopy::missing) return copied;
  // A static program has no libraries and makes ldd fail: it is done.
  RunOutput ldd = runCommand(10s, "ldd", {program});
  if (!ldd.ok()) return JailCopy::copied;
  for (const std::string& library : linkedLibraries(ldd.output)) {
    QM_TRY(copyFileIntoJail(jail, library, 0644));
  }
  return JailCopy::copied;
}

Status ensureSiteShellEnvironment(const std::string& jailRoot) {
  return ensureSiteShellEnvironment(jailRoot, jailPrograms());
}

Status ensureSiteShellEnvironment(const std::string& jailRoot, const std::vector<std::string>& programs) {
  Result<ConfinedDir> opened = ConfinedDir::open(jailRoot);
  if (!opened) return failWrap("create shell jail directory " + jailDirectories().front(), opened.error());
  const ConfinedDir& jail = *opened;

  for (const std::string& dir : jailDirectories()) {
    ConfinedDir::Opened made = QM_TRY_CTX(jail.makeDirs(dir, 0755), "create shell jail directory " + dir);
    // Sticky and writable by everyone, whatever the file-creation mask.
    if (dir == "tmp" && made.created && ::fchmod(made.fd.get(), 01777) != 0) {
      return failWrap("create shell jail directory " + dir, systemError("chmod", jail.full(dir), errno));
    }
  }

  for (const std::string& program : programs) QM_TRY(copyBinaryIntoJail(jail, program));

  for (const JailDevice& device : jailDevices()) {
    Result<bool> there = jail.exists(device.path);
    if (!there || *there) continue;
    (void)runCommand(
        10s, "mknod",
        {"-m", "666", jail.full(device.path), "c", std::to_string(device.major), std::to_string(device.minor)});
  }
  return {};
}

}  // namespace qm
