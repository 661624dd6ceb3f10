// The host command runner: every external program a capability or the
// telemetry needs runs through here, directly (no shell), under the caller's
// time limit, with output joined, trimmed and cut to the output limit.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm {

using Args = std::vector<std::string>;
using std::chrono::milliseconds;

// Output is returned in every case, also together with an error.
struct [[nodiscard]] RunOutput {
  std::string output;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

// Standard input fed from a stream: fills the buffer and returns the number of
// bytes, 0 at the end, or an error.
using InputReader = std::function<Result<std::size_t>(std::span<char>)>;

// Standard output handed over piece by piece as it arrives, before any cut.
using OutputSink = std::function<void(std::string_view)>;

RunOutput runCommand(milliseconds limit, std::string_view program, const Args& args);
// As runCommand, and every piece of standard output also goes to the sink:
// for a caller that needs lines the output limit would cut away.
RunOutput runCommandWithOutputSink(milliseconds limit, const OutputSink& sink, std::string_view program,
                                   const Args& args);
Status runCommandNoOutput(milliseconds limit, std::string_view program, const Args& args);
RunOutput runCommandWithInput(milliseconds limit, std::string_view input, std::string_view program,
                              const Args& args);
RunOutput runCommandWithReader(milliseconds limit, const InputReader& input, std::string_view program,
                               const Args& args);

// The same, retried while another process holds the account database lock.
RunOutput runAccountCommand(milliseconds limit, std::string_view program, const Args& args);
RunOutput runAccountCommandWithInput(milliseconds limit, std::string_view input, std::string_view program,
                                     const Args& args);
bool isAccountDatabaseLockError(std::string_view output, const Error* error);

// True when the name resolves on PATH (or as a path) to an executable file.
bool binaryExists(std::string_view program);

}  // namespace qm
