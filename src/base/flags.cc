/*
 * Parses command-line arguments into variables the caller owns. Registration records a pointer to
 * the target together with its kind and its current value as default text, so targets must hold
 * their defaults before they are registered and must outlive parsing. Parsing looks up the name
 * and converts the value through one setter that picks the pointer's type by kind; the usage text
 * is built from the same records.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>

namespace qm {
namespace {

std::string quoteValue(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Result<bool> parseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return fail("parse error");
}

}  // namespace

void FlagSet::text(std::string name, std::string& target, std::string help, bool showDefault) {
  flags_.push_back({std::move(name), Kind::Text, &target, std::move(help), target, showDefault});
}

void FlagSet::integer(std::string name, std::int64_t& target, std::string help) {
  flags_.push_back({std::move(name), Kind::Integer, &target, std::move(help), std::to_string(target), true});
}

void FlagSet::boolean(std::string name, bool& target, std::string help) {
  flags_.push_back({std::move(name), Kind::Boolean, &target, std::move(help), target ? "true" : "false", true});
}

// The cast back from void* is right only because kind was recorded with the matching pointer at
// registration; a new kind needs a case here. A value that fails to convert leaves the target
// unchanged.
Status FlagSet::set(const Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case Kind::Text:
      *static_cast<std::string*>(flag.target) = value;
      return {};
    case Kind::Integer: {
      std::int64_t n = 0;
      const char* begin = value.data();
      const char* end = begin + value.size();
      // from_chars accepts a minus sign but no plus, so "+5" is read from the 5.
      if (begin != end && *begin == '+') ++begin;
      auto [ptr, ec] = std::from_chars(begin, end, n);
      // ptr short of end rejects "12x"; ec catches text without digits and values beyond 64 bits.
      if (value.empty() || ec != std::errc() || ptr != end) {
        return fail("invalid value " + quoteValue(value) + " for flag -" + flag.name + ": parse error");
      }
      *static_cast<std::int64_t*>(flag.target) = n;
      return {};
    }
    case Kind::Boolean: {
      Result<bool> b = parseBool(value);
      if (!b) return fail("invalid boolean value " + quoteValue(value) + " for -" + flag.name + ": parse error");
      *static_cast<bool*>(flag.target) = *b;
      return {};
    }
  }
  return {};
}

Result<FlagSet::Outcome> FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than two characters and so counts as a plain argument.
    if (arg.size() < 2 || arg[0] != '-') {  // first non-flag ends parsing
      rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--"
        rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits, so "-env=A=B" gives name "env" and value "A=B"; "-name=" gives an
    // empty value, which differs from having none.
    if (std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto flag = std::find_if(flags_.begin(), flags_.end(), [&](const Flag& f) { return f.name == name; });
    if (flag == flags_.end()) {
      // Reached only when no flag of that name is registered, so a program can define its own -h.
      if (name == "help" || name == "h") return Outcome::Help;
      return fail("flag provided but not defined: -" + name);
    }
    if (flag->kind == Kind::Boolean) {
      // The next argument is not consulted: in "-v false" v becomes true and "false" ends parsing
      // as the first non-flag.
      QM_TRY(set(*flag, hasValue ? value : "true"));
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken whatever it looks like, so "-n -5" sets n to -5; ++i keeps the loop from parsing it
      // again.
      value = args[++i];
    }
    QM_TRY(set(*flag, value));
  }
  return Outcome::Parsed;
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == Kind::Text) out += " string";
    if (f->kind == Kind::Integer) out += " int";
    out += "\n    \t" + f->help;
    bool zero = f->defaultText.empty() || f->defaultText == "0" || f->defaultText == "false";
    if (f->showDefault && !zero) {
      out += " (default " + (f->kind == Kind::Text ? quoteValue(f->defaultText) : f->defaultText) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace qm
