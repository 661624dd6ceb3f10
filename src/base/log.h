// The agent's one logger: standard error, each line led by the local date and
// time as "2006/01/02 15:04:05 ". When standard error is the journal
// (JOURNAL_STREAM names it), a line instead starts with its priority as
// "<N>" and carries no time of its own: journald keeps the time and files the
// line under that priority.
//
// What counts as what, so that `journalctl -u quillmere-agent -p warning`
// shows exactly what needs attention:
//   error (3)   the agent stops (a refused configuration, another agent loop
//               holding the lock), an update was rolled back, the restart
//               after a self-update could not be started, a task's results
//               were lost, the control plane refuses the token or has
//               accepted no heartbeat for ten minutes;
//   warning (4) the first failed heartbeat or task poll, and the back-off
//               after the second; a command refused by the policy,
//               interrupted or not run because the agent stops; a plain http
//               URL to another host; a token too short to be kept out of the
//               log;
//   notice (5)  the start-up line, the control plane answering again, the
//               stop;
//   info (6)    routine turns (a claimed task, each command, the task's end).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace qm {

enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// Writes one line. Control characters in the message (texts from the control
// plane end up here) are escaped, so a message can never start a line of its
// own; every registered secret is replaced by "[redacted]".
void logLine(LogLevel level, std::string_view message);

// A text shorter than this is not hidden: replacing every "t" of the log
// would garble it and protect nothing.
inline constexpr std::size_t kShortestLogSecret = 8;

// Registers a text that must never reach the log (the agent token); texts
// shorter than kShortestLogSecret are not registered.
void addLogSecret(std::string secret);

// The message as logLine writes it, without the time stamp or priority.
std::string logText(std::string_view message);

// One whole line as written: "<N>" and the text under the journal, else the
// local time of now and the text; ends with a line feed.
std::string logLineText(LogLevel level, std::string_view message, bool journal, std::time_t now);

// True when JOURNAL_STREAM's value ("device:inode") names the file described
// by dev and ino, as systemd sets it for a service whose output is the journal.
bool journalStreamNames(const char* journalStream, dev_t dev, ino_t ino);

// Looks at JOURNAL_STREAM and standard error once; later lines follow it.
void detectJournalStderr();

// Whether lines go to the journal with priorities.
bool logToJournal();

}  // namespace qm
