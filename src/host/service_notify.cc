#include "host/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/file_write.h"
#include "base/unique_fd.h"
#include "host/stop_request.h"

namespace qm {
namespace {

template <class T>
std::optional<T> wholeNumber(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  T value{};
  const char* end = text + std::strlen(text);
  auto [at, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

ServiceNotifier& agentNotifier() {
  static ServiceNotifier notifier{NotifySettings{}};
  return notifier;
}

}  // namespace

NotifySettings notifySettingsFrom(const char* socket, const char* watchdogUsec, const char* watchdogPid, pid_t self) {
  NotifySettings out;
  if (socket == nullptr || (socket[0] != '/' && socket[0] != '@') || socket[1] == '\0') return out;
  out.socket = socket;
  std::optional<unsigned long long> usec = wholeNumber<unsigned long long>(watchdogUsec);
  if (!usec || *usec == 0) return out;
  // Without WATCHDOG_PID the watchdog is the receiver's; with it, only that process's.
  if (watchdogPid != nullptr) {
    std::optional<long long> pid = wholeNumber<long long>(watchdogPid);
    if (!pid || *pid != static_cast<long long>(self)) return out;
  }
  out.watchdog = std::chrono::microseconds(*usec);
  return out;
}

Status sendNotify(std::string_view socketName, std::string_view message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketName.empty() || socketName.size() >= sizeof addr.sun_path) {
    return fail("notify socket name \"" + std::string(socketName) + "\" is not usable");
  }
  std::memcpy(addr.sun_path, socketName.data(), socketName.size());
  // An abstract name starts with a NUL byte and is as long as given.
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size() +
                                       (socketName[0] == '@' ? 0 : 1));
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail("notify socket: " + errnoText(errno));
  ssize_t sent = ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&addr), length);
  if (sent < 0) return fail("notify " + std::string(socketName) + ": " + errnoText(errno));
  return {};
}

void ServiceNotifier::ready() {
  if (!settings_.socket.empty()) (void)sendNotify(settings_.socket, "READY=1");
}

void ServiceNotifier::status(std::string_view text) {
  if (settings_.socket.empty()) return;
  // One line: a line feed would start another assignment of the message.
  std::string message = "STATUS=";
  for (char c : text) message += (c == '\n' || c == '\r') ? ' ' : c;
  (void)sendNotify(settings_.socket, message);
}

void ServiceNotifier::stopping() {
  if (!settings_.socket.empty()) (void)sendNotify(settings_.socket, "STOPPING=1");
}

bool ServiceNotifier::progress(Clock::time_point now) {
  if (settings_.socket.empty() || settings_.watchdog.count() == 0) return false;
  if (pinged_ && now - lastPing_ < period()) return false;
  pinged_ = true;
  lastPing_ = now;
  return sendNotify(settings_.socket, "WATCHDOG=1").has_value();
}

std::chrono::milliseconds ServiceNotifier::period() const {
  if (settings_.socket.empty()) return std::chrono::milliseconds(0);
  // A ping at least every half limit is systemd's advice; a quarter leaves room
  // for a step that ends just after a skipped ping.
  auto quarter = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.watchdog / 4);
  return settings_.watchdog.count() == 0 ? std::chrono::milliseconds(0) : std::max(quarter, std::chrono::milliseconds(1));
}

void takeServiceNotifySettings() {
  agentNotifier() = ServiceNotifier(notifySettingsFrom(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                                                       std::getenv("WATCHDOG_PID"), ::getpid()));
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
}

void notifyReady() { agentNotifier().ready(); }

void watchdogProgress() { (void)agentNotifier().progress(ServiceNotifier::Clock::now()); }

std::chrono::milliseconds watchdogPeriod() { return agentNotifier().period(); }

namespace {
constexpr std::chrono::seconds kStopCheckSlice{1};
}  // namespace

void pauseWithWatchdog(std::chrono::milliseconds pause) {
  const auto end = ServiceNotifier::Clock::now() + pause;
  for (auto now = ServiceNotifier::Clock::now(); now < end; now = ServiceNotifier::Clock::now()) {
    // A stop ends the pause: nothing waits for it.
    if (stopRequested()) return;
    auto slice = std::min<ServiceNotifier::Clock::duration>(end - now, kStopCheckSlice);
    if (std::chrono::milliseconds period = watchdogPeriod(); period.count() > 0) slice = std::min<ServiceNotifier::Clock::duration>(slice, period);
    // nanosleep itself, not a loop that resumes it: a stop signal cuts the
    // slice short. One that lands just before it costs at most a slice.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    (void)::nanosleep(&ts, nullptr);
    watchdogProgress();
  }
}

void notifyStatus(std::string_view text) { agentNotifier().status(text); }

void notifyStopping() { agentNotifier().stopping(); }

}  // namespace qm
