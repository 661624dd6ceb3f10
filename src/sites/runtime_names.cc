/*
 * Reduces free-form runtime text to one of a fixed set of names and reads the display name and
 * managed flag from one table. Unknown text falls back to PHP-FPM instead of failing.
 */
#include "sites/runtime_names.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace qm {
namespace {

struct RuntimeName {
  std::string_view name;
  std::string_view display;
  bool managed;
};

constexpr std::array<RuntimeName, 7> kRuntimes = {{
    {kRuntimePhpFpm, "Nginx + PHP-FPM", false},
    {kRuntimeStandalone, "Nginx standalone", false},
    {kRuntimeDocker, "Nginx + Docker", true},
    {kRuntimeNodejs, "Nginx + Node.js", true},
    {kRuntimeFastapi, "Nginx + FastAPI", true},
    {kRuntimeGunicorn, "Nginx + Gunicorn", true},
    {kRuntimeReverseProxy, "Nginx + reverse proxy", true},
}};

// An unknown name gets the first row, so the PHP-FPM row must stay first to agree with the
// fallback in normalizeRuntimeTemplate.
const RuntimeName& lookup(std::string_view normal) {
  for (const RuntimeName& r : kRuntimes) {
    if (r.name == normal) return r;
  }
  return kRuntimes[0];
}

}  // namespace

std::string normalizeRuntimeTemplate(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t == "static") return std::string(kRuntimeStandalone);
  for (const RuntimeName& r : kRuntimes) {
    if (r.name == t) return std::string(t);
  }
  return std::string(kRuntimePhpFpm);
}

std::string displayRuntime(std::string_view text) {
  return std::string(lookup(normalizeRuntimeTemplate(text)).display);
}

// The argument is not normalised here: "static" finds no row of its own and takes the flag of the
// first.
bool isManagedRuntime(std::string_view normalRuntime) { return lookup(normalRuntime).managed; }

}  // namespace qm
