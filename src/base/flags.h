// Command-line flags in the Go style: one or two leading dashes, the value
// after "=" or as the next argument, booleans only with "=", parsing stops at
// the first non-flag argument or after "--".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // showDefault false keeps a default (a secret) out of the usage text.
  void text(std::string name, std::string& target, std::string help, bool showDefault = true);
  void integer(std::string name, std::int64_t& target, std::string help);
  void boolean(std::string name, bool& target, std::string help);

  enum class Outcome { Parsed, Help };
  // Fills the targets; an error names the problem ("flag provided but not defined: -x").
  Result<Outcome> parse(const std::vector<std::string>& args);
  // The arguments after the flags (after "--" when it ended them).
  const std::vector<std::string>& rest() const { return rest_; }
  std::string usage() const;

 private:
  enum class Kind { Text, Integer, Boolean };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string help;
    std::string defaultText;
    bool showDefault;
  };
  Status set(const Flag& flag, const std::string& value);
  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace qm
