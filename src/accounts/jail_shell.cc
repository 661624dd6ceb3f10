/*
 * Fills a site's jail with what a shell session needs: directories, programs with their shared
 * libraries, and device nodes. ensureSiteShellEnvironment opens the jail root and does these in
 * order; the directories come first because the nodes go into dev. Each program passes through
 * copyBinaryIntoJail, which asks ldd for the libraries and hands program and libraries to
 * copyFileIntoJail. The copies are made anew on each run, so a rerun brings in programs updated on
 * the host, while existing device nodes are kept.
 */
#include "accounts/jail_shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/atomic_file.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "host/runner.h"
#include "core/site_identity.h"

namespace qm {

using namespace std::chrono_literals;

const std::vector<std::string>& jailDirectories() {
  // tmp is not among them: it is the site user's own (site_private_dirs.h).
  static const std::vector<std::string> dirs = {"bin", "etc", "lib", "lib64", "usr/bin", "usr/lib", "dev", "public"};
  return dirs;
}

const std::vector<std::string>& jailPrograms() {
  // A copy keeps its host path, so a program wanted under both /bin and /usr/bin is listed twice.
  // Entries the host lacks are skipped, so both sftp-server paths can stand here.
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
    // From "libc.so.6 => /lib/libc.so.6 (0x7f00)" just the middle path is kept: the name has no
    // leading slash, and neither has the address in brackets. A line without a path, such as that
    // of linux-vdso, adds nothing.
    if (!f.starts_with('/') || contains(f, "(")) continue;
    bool seen = false;
    for (const std::string& p : paths) seen = seen || p == f;
    if (!seen) paths.emplace_back(f);
  }
  return paths;
}

namespace {

Status copyContent(int from, AtomicFile& to) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(errnoText(errno), errno));
    }
    QM_TRY(to.write(std::string_view(buf, static_cast<std::size_t>(n))));
  }
}

}  // namespace

Result<JailCopy> copyFileIntoJail(const ConfinedDir& jail, const std::string& source, mode_t mode) {
  struct stat st {};
  // stat follows links, and so does the open below: a /bin/sh that is a link becomes a regular
  // file in the jail with the target's content, and works there without the target's own path.
  if (::stat(source.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return JailCopy::missing;
    return fail(fileError("stat", source, errno));
  }
  if (S_ISDIR(st.st_mode)) return JailCopy::copied;
  // ldd lists the dynamic loader like a library, yet it must be executable: a source of 0755 asked
  // for as 0644 gets 0755. The source's set-user-ID bit is not carried over, since mode comes from
  // the caller or this constant.
  if ((st.st_mode & 0111) != 0 && (mode & 0111) == 0) mode = 0755;

  // The same path inside the jail, cleaned so that it cannot climb out.
  std::string rel = cleanPath(source).substr(1);
  // source must be absolute, as substr(1) drops its leading slash. "/usr/bin/id" gives parent
  // "usr/bin" and name "id"; "/id" gives an empty parent, which stands for the jail root.
  std::size_t slash = rel.rfind('/');
  std::string parentRel = slash == std::string::npos ? "" : rel.substr(0, slash);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (name.empty()) return JailCopy::copied;

  ConfinedDir parent = QM_TRY_CTX(jail.makeDirs(parentRel, 0755), "create jail path for " + source);

  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return failWrap("open " + source, Error(errnoText(errno), errno));
  UniqueFd input(in);

  // Replaced, never truncated in place: no writing through a planted link,
  // no "text file busy" while a jailed program runs.
  AtomicFile out = QM_TRY_CTX(AtomicFile::create(parent, name, {.mode = mode}), "write " + source + " in jail");
  QM_TRY_CTX(copyContent(input.get(), out), "copy " + source + " into jail");
  QM_TRY_CTX(out.commit(), "close " + source + " in jail");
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
    QM_TRY_CTX(jail.makeDirs(dir, 0755), "create shell jail directory " + dir);
  }

  for (const std::string& program : programs) QM_TRY(copyBinaryIntoJail(jail, program));

  for (const JailDevice& device : jailDevices()) {
    Result<bool> there = jail.exists(device.path);
    // Devices are best effort: a failed check, or anything already at the path, skips the node,
    // and a failed mknod does not fail the setup.
    if (!there || *there) continue;
    // Through the jail's descriptor, never by path: dev/ is inside the site.
    (void)jail.mknod(device.path, S_IFCHR | 0666,
                     makedev(static_cast<unsigned>(device.major), static_cast<unsigned>(device.minor)));
  }
  return {};
}

}  // namespace qm
