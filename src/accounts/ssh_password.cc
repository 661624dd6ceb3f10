/*
 * Chooses, checks and sets the SSH password of a site user. A password given in the request wins
 * over a generated one. Setting tries chpasswd first and, if that fails, has openssl make a hash
 * for usermod. The setter does not run checkSiteSSHPassword itself, so a caller has to do that
 * first. Program output passes through hideSecrets before it becomes part of an error.
 */
#include "accounts/ssh_password.h"

#include <chrono>

#include "base/text.h"
#include "host/random.h"
#include "host/runner.h"

namespace qm {

using namespace std::chrono_literals;

std::string siteSSHPassword(std::string_view domain, std::string_view user, const AccountRequest& request) {
  std::string_view given = trimSpace(request.sshPassword);
  if (!given.empty()) return std::string(given);
  return randomLocalPassword({std::string(domain), std::string(user), "ssh"});
}

Status checkSiteSSHPassword(std::string_view password) {
  for (unsigned char c : password) {
    // Bytes are read as unsigned, so UTF-8 bytes from 0x80 up do not turn negative and count as
    // control characters.
    if (c < 0x20 || c == 0x7f) return fail("ssh password must not contain control characters");
  }
  return {};
}

std::string hideSecrets(std::string text, std::string_view secret, std::string_view other) {
  constexpr std::string_view kHidden = "[hidden]";
  for (std::string_view s : {secret, other}) {
    if (s.empty()) continue;
    // The search goes on behind the inserted mark. A secret such as "hid" occurs in "[hidden]"
    // itself and would otherwise be found again without end.
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + kHidden.size())) {
      text.replace(at, s.size(), kHidden);
    }
  }
  return text;
}

namespace {

// What a program said, with the secrets cut out, as "prefix: error\noutput".
Error failureText(std::string_view prefix, const RunOutput& run, std::string_view password,
                  std::string_view hash = {}) {
  return Error(hideSecrets(std::string(prefix) + ": " + run.error->message() + "\n" + run.output, password, hash));
}

// openssl's answer is used as a password field: an empty or malformed one
// would leave the account without a usable password.
bool usableHash(std::string_view hash) {
  // "$6$" marks a SHA-512 crypt hash, and ':' separates the fields of the shadow file.
  if (!hash.starts_with("$6$") || hash.size() < 20) return false;
  for (unsigned char c : hash) {
    if (c <= 0x20 || c == ':' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

Status setSiteSSHPassword(const std::string& user, const std::string& password) {
  RunOutput chpasswd = runAccountCommandWithInput(20s, user + ":" + password + "\n", "chpasswd", {});
  if (chpasswd.ok()) return {};

  RunOutput openssl = runAccountCommandWithInput(20s, password + "\n", "openssl", {"passwd", "-6", "-stdin"});
  std::string hash(trimSpace(openssl.output));
  if (!openssl.ok() || !usableHash(hash)) return fail(failureText("set site ssh password", chpasswd, password));

  RunOutput usermod = runAccountCommand(20s, "usermod", {"-p", hash, user});
  if (!usermod.ok()) {
    Error first = failureText("set site ssh password", chpasswd, password);
    // usermod was given the hash, so its output is cleared of the hash as well as of the password.
    return fail(Error(first.message() + "\n" + failureText("fallback usermod", usermod, password, hash).message()));
  }
  return {};
}

}  // namespace qm
