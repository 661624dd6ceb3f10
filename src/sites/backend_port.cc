#include "sites/backend_port.h"

#include <dirent.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "base/atomic_file.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "sites/config_values.h"

namespace qm {
namespace {

constexpr std::size_t kRecordLimit = 64;

std::optional<int> parsePort(std::string_view text) {
  text = trimSpace(text);
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (port < kBackendPortFirst || port > kBackendPortLast) return std::nullopt;
  return port;
}

// The names in a directory that are canonical domains; none when it is missing.
std::vector<std::string> domainsIn(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, decltype(&::closedir)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return names;
  while (struct dirent* e = ::readdir(d.get())) {
    if (isCanonicalDomain(e->d_name)) names.emplace_back(e->d_name);
  }
  return names;
}

std::optional<int> recordedPort(const BackendPortPlaces& places, std::string_view domain) {
  Result<std::string> text = readFileText(places.registry + "/" + std::string(domain), kRecordLimit, true);
  if (!text) return std::nullopt;
  return parsePort(*text);
}

struct Lookup {
  int port = 0;
  bool recorded = false;
};

Lookup lookUp(std::string_view domain, const BackendPortPlaces& places) {
  if (std::optional<int> own = recordedPort(places, domain)) return {*own, true};
  const int formula = formulaBackendPort(domain);
  std::set<int> taken;
  std::map<std::string, int> recorded;
  for (const std::string& other : domainsIn(places.registry)) {
    if (other == domain) continue;
    if (std::optional<int> port = recordedPort(places, other)) {
      taken.insert(*port);
      recorded[other] = *port;
    }
  }
  // Sites without a record hold their formula ports; of two such sites
  // that share one, the first by name keeps it.
  for (const std::string& other : domainsIn(places.sites)) {
    if (other == domain || recorded.contains(other)) continue;
    int port = formulaBackendPort(other);
    if (port == formula && other > domain) continue;
    taken.insert(port);
  }
  return {pickBackendPort(formula, taken), false};
}

}  // namespace

int formulaBackendPort(std::string_view domain) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(domain.data()), static_cast<uInt>(domain.size()));
  return static_cast<int>(static_cast<std::uint32_t>(crc) % 20000U) + kBackendPortFirst;
}

int pickBackendPort(int formula, const std::set<int>& taken) {
  const int span = kBackendPortLast - kBackendPortFirst + 1;
  for (int step = 0; step < span; ++step) {
    int port = kBackendPortFirst + (formula - kBackendPortFirst + step) % span;
    if (!taken.contains(port)) return port;
  }
  return formula;
}

int siteBackendPort(std::string_view domain, const BackendPortPlaces& places) {
  return lookUp(domain, places).port;
}

Result<int> assignSiteBackendPort(std::string_view domain, const BackendPortPlaces& places) {
  QM_TRY(checkCanonicalDomain(domain));
  Lookup found = lookUp(domain, places);
  if (found.recorded) return found.port;
  QM_TRY_CTX(makeDirs(parentDir(places.registry), 0755), "record backend port");
  QM_TRY_CTX(makeDirs(places.registry, 0700), "record backend port");
  QM_TRY_CTX(writeFileAtomic(places.registry + "/" + std::string(domain), std::to_string(found.port) + "\n",
                             {.mode = 0600, .uid = 0, .gid = 0}),
             "record backend port");
  return found.port;
}

}  // namespace qm
