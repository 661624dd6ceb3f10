/*
 * Checks how listening TCP sockets are found and matched to their owners. Text laid out like the
 * kernel's socket tables is parsed into port and uid pairs, which are then searched for a port's
 * holders and for a holder the expected owner does not accept. The last test opens a real socket
 * and looks for it in the running system's listeners.
 */
#include "host/port_listeners.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace qm {
namespace {

// As the kernel writes them: a header, then one socket a line.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:B969 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1003        0 41311 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2571 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   2: 0100007F:B969 0100007F:D2A4 01 00000000:00000000 00:00000000 00000000  1003        0 51234 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:D2A4 0100007F:B969 06 00000000:00000000 03:00000F6A 00000000     0        0 0 3 "
    "0000000000000000\n";

constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:B96A 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1004        0 61422 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:B969 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000    33        0 61423 1 0000000000000000 100 0 0 10 0\n";

TEST(PortListeners, ListeningSocketsOfTheKernelsTables) {
  struct Case {
    const char* title;
    std::string_view text;
    // Port and uid of each well-formed row in state 0A (listening), in table order; 01 is an
    // established connection and 06 a time-wait.
    std::vector<PortListener> want;
  } cases[] = {
      {"IPv4: listeners only, connections and time-waits left out", kTcp, {{47465, 1003}, {22, 0}}},
      {"IPv6: any address and a mapped loopback address", kTcp6, {{47466, 1004}, {47465, 33}}},
      {"the header alone", "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n", {}},
      {"nothing", "", {}},
      {"lines that are not sockets are skipped",
       "   0: 0100007F:ZZZZ 00000000:0000 0A 0 0 0 1003 0 1\n"
       "   1: 0100007F 00000000:0000 0A 0 0 0 1003 0 1\n"
       "   2: 7F:B969 00000000:0000 0A 0 0 0 1003 0 1\n"
       "   3: 0100007F:B969 00000000:0000 0A 0 0 0 -1 0 1\n"
       "   4: 0100007F:B969 00000000:0000 0A 0 0 0\n"
       "   5 0100007F:B969 00000000:0000 0A 0 0 0 1003 0 1\n"
       "   6: 0100007F:B96A 00000000:0000 0A 0 0 0 1005 0 1\n",
       {{47466, 1005}}},
  };
  // In the last case rows 0 to 5 each break one thing: a port that is not hexadecimal, no port, a
  // two-digit address, a negative uid, no uid column, an index without its colon. Row 6 must still
  // be found, so a bad row does not end the parse.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(parseProcNetTcp(c.text), c.want);
  }
}

TEST(PortListeners, HoldersOfAPortOnceEach) {
  // The repeated pair gives 1003 once, and uids keep the order of first appearance. Uid 0 is root,
  // a real holder, not a mark for nobody.
  std::vector<PortListener> listening{{47465, 1003}, {22, 0}, {47465, 1003}, {47465, 33}};
  EXPECT_EQ(portHolders(listening, 47465), (std::vector<uid_t>{1003, 33}));
  EXPECT_EQ(portHolders(listening, 22), (std::vector<uid_t>{0}));
  EXPECT_TRUE(portHolders(listening, 80).empty());
}

TEST(PortListeners, ForeignHolderNamesThePortAndTheOwner) {
  const PortOwner site{.accepts = [](uid_t uid) { return uid == 0 || uid == 1003; }, .name = "qm_site"};
  // 4242 has no account on any test machine we know of.
  std::vector<PortListener> listening{{47465, 1003}, {47465, 0}, {47466, 4242}};
  // Both holders of this port pass the predicate; port 80 has no holder, so nothing foreign
  // either.
  EXPECT_FALSE(foreignHolder(listening, 47465, site));
  EXPECT_FALSE(foreignHolder(listening, 80, site));
  std::optional<Error> foreign = foreignHolder(listening, 47466, site);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->message(), "port 47466 is held by a process of uid 4242, not of qm_site");
}

TEST(PortListeners, ThisProcessListeningIsSeenWithItsOwnUid) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(fd.get(), 0);
  // Zeroing leaves sin_port at 0, so bind picks a free port and cannot clash with one in use;
  // getsockname then tells which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  Result<std::vector<PortListener>> before = listeningSockets();
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_TRUE(portHolders(*before, port).empty());  // bound, not yet listening
  ASSERT_EQ(::listen(fd.get(), 1), 0);
  Result<std::vector<PortListener>> after = listeningSockets();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(portHolders(*after, port), (std::vector<uid_t>{::getuid()}));
}

}  // namespace
}  // namespace qm
