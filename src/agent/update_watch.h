// After a self-update: the new program confirms itself with its first
// accepted heartbeat (the start check then stops counting its starts), and a
// program the start check brought back says so in its heartbeat log line.
#pragma once

#include <string>

namespace qm {

class UpdateWatch {
 public:
  // Notes whether an update marker was there when this program started; a
  // marker this program writes itself (its own self-update) is not its to
  // confirm.
  explicit UpdateWatch(std::string stateDir);

  // Called after every accepted heartbeat; acts on the first only. Returns
  // the log line to write, "" for none.
  std::string heartbeatAccepted();

 private:
  std::string stateDir_;
  bool confirm_ = false;
  bool done_ = false;
};

}  // namespace qm
