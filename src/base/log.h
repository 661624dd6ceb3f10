// The agent's one logger: standard error, each line led by the local date and
// time as "2006/01/02 15:04:05 ".
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Writes one line. Control characters in the message (texts from the control
// plane end up here) are escaped, so a message can never start a line of its
// own; every registered secret is replaced by "[redacted]".
void logLine(std::string_view message);

// Registers a text that must never reach the log (the agent token).
void addLogSecret(std::string secret);

// The message as logLine writes it, without the time stamp.
std::string logText(std::string_view message);

}  // namespace qm
