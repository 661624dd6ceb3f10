/*
 * Checks a mailbox in steps of growing cost and stops at the first that fails: folders on disk,
 * lines in the three map files, look-ups by the mail programs, then a real message. The message
 * carries a token made for this run, and waitForMaildirToken scans the inbox until a file holds
 * it. Folder and message access goes through ConfinedDir, beneath the storage root. Failures found
 * by the checks here share one prefix, with the failed command's error wrapped where there is one.
 */
#include "mail/mailbox_smoke_test.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "base/text.h"
#include "host/random.h"
#include "host/runner.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFailed = "mailbox delivery verification failed: ";
constexpr std::string_view kSender = "quillmere-delivery-check@localhost";
// The inbox needs all three Maildir directories, while for the other folders only cur is checked.
constexpr std::array<std::string_view, 8> kFolders = {
    "cur", "new", "tmp", ".Sent/cur", ".Drafts/cur", ".Archive/cur", ".Junk/cur", ".Trash/cur"};

std::unexpected<Error> failed(std::string_view what) { return fail(std::string(kFailed) + std::string(what)); }
std::unexpected<Error> failed(std::string_view what, Error cause) { return failWrap(std::string(kFailed) + std::string(what), std::move(cause)); }

// The Maildir relative to the storage root: both rules keep it below.
std::string maildirBelowRoot(const MailboxParts& parts, std::string_view storageRoot) {
  // Skips the root and its slash, as mailboxMapValue does, but adds no slash at the end.
  return parts.maildir.substr(storageRoot.size() + 1);
}

Status checkFolders(const MailboxParts& parts, const std::string& storageRoot) {
  const std::string rel = maildirBelowRoot(parts, storageRoot);
  auto root = ConfinedDir::open(storageRoot);
  for (std::string_view folder : kFolders) {
    const std::string path = parts.maildir + "/" + std::string(folder);
    // A storage root that cannot be opened is reported as the first folder missing.
    if (!root) return failed("missing Maildir path " + path);
    auto st = root->lstat(rel + "/" + std::string(folder));
    if (!st || !st->has_value()) return failed("missing Maildir path " + path);
    // lstat describes a link itself, so a link to a directory fails here too.
    if (!S_ISDIR((*st)->st_mode)) return failed(path + " is not a directory");
  }
  return {};
}

// Streams the file in pieces so a large message never sits in memory whole.
bool fileContains(const ConfinedDir& dir, const std::string& rel, std::string_view token) {
  // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO with no writer.
  auto fd = dir.openFile(rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return false;
  std::string window;
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    // End of file and a read error both mean the token was not found.
    if (n <= 0) return false;
    window.append(buffer.data(), static_cast<std::size_t>(n));
    if (window.find(token) != std::string::npos) return true;
    // Keeps one byte less than the token, so a token split across two reads is still found. With a
    // 35-byte token, a full read of 65,536 bytes leaves 34, and the window never grows past
    // 65,570.
    if (window.size() >= token.size()) window.erase(0, window.size() - token.size() + 1);
  }
}

}  // namespace

std::string firstExecutablePath(std::span<const std::string> candidates) {
  for (const std::string& path : candidates) {
    struct stat st {};
    // stat follows links, so a sendmail that is a link to another program counts.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if ((st.st_mode & 0111) != 0) return path;
  }
  return "";
}

std::string smokeTestMessage(std::string_view address, std::string_view domain, std::string_view token,
                             std::time_t now) {
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // Fixed English names, because strftime's day and month names follow the locale and a mail Date
  // header must not.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char date[64];
  // Time 0 gives "Thu, 01 Jan 1970 00:00:00 +0000": tm_wday is 4, tm_mon is 0, and tm_year counts
  // from 1900, so 70 becomes 1970.
  std::snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // The token stands in the Message-ID, in a header of its own and in the body. The empty string
  // makes the blank line that ends the headers.
  const std::string lines[] = {
      "From: quillmere-delivery-check@" + std::string(domain),
      "To: " + std::string(address),
      "Subject: quillMere mailbox delivery verification",
      std::string("Date: ") + date,
      "Message-ID: <" + std::string(token) + "@delivery-check.quillmere.local>",
      "X-QuillMereCP-Smoke-Test: " + std::string(token),
      "MIME-Version: 1.0",
      "Content-Type: text/plain; charset=utf-8",
      "",
      "This is an automated quillMere local mailbox delivery verification.",
      std::string(token),
  };
  std::string message;
  for (const std::string& line : lines) message += line + "\r\n";
  return message;
}

bool maildirContainsToken(const ConfinedDir& maildir, std::string_view token) {
  // The order matters: a mail reader moves messages from new to cur, so one moved during the scan
  // is still met in cur. tmp is left out because deliveries there are unfinished.
  for (std::string_view folder : {"new", "cur"}) {
    auto entries = maildir.list(folder);
    if (!entries) continue;
    for (const ConfinedDir::Entry& entry : *entries) {
      if (S_ISDIR(entry.type)) continue;
      if (fileContains(maildir, std::string(folder) + "/" + entry.name, token)) return true;
    }
  }
  return false;
}

bool waitForMaildirToken(const ConfinedDir& maildir, std::string_view token, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (maildirContainsToken(maildir, token)) return true;
    std::this_thread::sleep_for(1s);
  }
  // One last look catches a message that arrived during the final sleep, and makes a limit of 0
  // still check once.
  return maildirContainsToken(maildir, token);
}

Result<std::string> mailboxSmokeTest(const CapabilityPayload& payload, const MailboxPaths& paths) {
  const std::string address = toLower(trimSpace(payload.mailbox));
  MailboxParts parts = QM_TRY(existingMailboxParts(paths, address));
  QM_TRY(checkFolders(parts, paths.storageRoot));

  // A suspended mailbox does not get past this point, since mailboxUpdate takes its line out of
  // this map.
  if (!lineHasKey(paths.maps.mailboxes(), address, " "))
    return failed("Postfix virtual mailbox map is missing " + address);
  if (!lineHasKey(paths.maps.aliases(), address, " ")) return failed("Postfix virtual alias map is missing " + address);
  if (!lineHasKey(paths.maps.users(), address, ":")) return failed("Dovecot credential map is missing " + address);

  // postmap reads the compiled table and not the text file, so this catches a line that was added
  // without the table being rebuilt.
  RunOutput query = runCommand(30s, "postmap", {"-q", address, "hash:" + paths.maps.mailboxes()});
  if (!query.ok()) return failed("Postfix map query rejected " + address, std::move(*query.error));
  // Without doveadm the look-up is skipped, not failed; the users file line checked above is then
  // the only Dovecot evidence.
  if (binaryExists("doveadm")) {
    RunOutput user = runCommand(30s, "doveadm", {"user", "--", address});
    if (!user.ok()) return failed("Dovecot user lookup rejected " + address, std::move(*user.error));
  }

  // Fresh for each run, so a message left by an earlier test cannot pass for this one.
  const std::string token = "quillmere-delivery-check-" + randomToken(10);
  const std::string message = smokeTestMessage(address, parts.domain, token, std::time(nullptr));
  static const std::string kSendmails[] = {"/usr/sbin/sendmail", "/usr/lib/sendmail", "/usr/bin/sendmail"};
  const std::string sendmail = firstExecutablePath(kSendmails);
  if (sendmail.empty()) return failed("sendmail command is not available");
  // "--": whatever the address begins with, it is never read as an option.
  RunOutput sent = runCommandWithInput(30s, message, sendmail, {"-f", std::string(kSender), "--", address});
  // Success here only means Postfix took the message into its queue; delivery comes later, hence
  // the wait below.
  if (!sent.ok()) return failed("Postfix sendmail injection failed", std::move(*sent.error));

  auto maildir = ConfinedDir::open(paths.storageRoot);
  std::optional<ConfinedDir> inbox;
  if (maildir) {
    if (auto dir = maildir->openDir(maildirBelowRoot(parts, paths.storageRoot))) inbox = std::move(*dir);
  }
  // An inbox that cannot be opened gives the same error as a message that never arrives, but
  // without the wait.
  if (!inbox || !waitForMaildirToken(*inbox, token, 20s))
    return failed("test message was accepted but did not appear in Maildir within 20 seconds");
  return "mailbox " + address + " passed Maildir, Postfix map, Dovecot credential, and local delivery checks";
}

Result<std::string> capabilityMailboxSmokeTest(CapabilityPayload payload) { return mailboxSmokeTest(payload, {}); }

}  // namespace qm
