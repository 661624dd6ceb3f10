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
#include "host/user_ids.h"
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

// Whether a listener's owner is one of the site's own accounts (its home
// is the site root, or the root of the site whose files it serves: an added
// name's app runs as its parent's account); looked up once per uid.
class SiteAccounts {
 public:
  SiteAccounts(std::string root, std::string_view filesRoot, const BackendPortPlaces& places)
      : root_(std::move(root)), filesRoot_(filesRoot.empty() ? root_ : cleanAnyPath(filesRoot)),
        homeOf_(places.homeOf) {}
  bool own(uid_t uid) {
    auto [at, added] = known_.try_emplace(uid, false);
    if (added) {
      std::optional<std::string> home = homeOf_(uid);
      at->second = home && (cleanAnyPath(*home) == root_ || cleanAnyPath(*home) == filesRoot_);
    }
    return at->second;
  }

 private:
  std::string root_;
  std::string filesRoot_;
  std::function<std::optional<std::string>(uid_t)> homeOf_;
  std::map<uid_t, bool> known_;
};

// The port for a site without a usable record: not one recorded for another
// site, not the formula port of a site from before the records, and none
// where a process of another account listens (the site's own app may
// already run on its formula port). Root counts as another account here: a
// system service on a port makes it no less busy.
int freshPort(std::string_view domain, std::string_view filesRoot, const BackendPortPlaces& places,
              const std::vector<PortListener>& listening, std::optional<int> givenUp) {
  const int formula = formulaBackendPort(domain);
  std::set<int> taken;
  if (givenUp) taken.insert(*givenUp);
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
  SiteAccounts site(cleanAnyPath(places.sites + "/" + std::string(domain)), filesRoot, places);
  for (const PortListener& listener : listening) {
    if (!site.own(listener.uid)) taken.insert(listener.port);
  }
  return pickBackendPort(formula, taken);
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

std::optional<std::string> BackendPortPlaces::defaultHomeOf(uid_t uid) {
  std::optional<UidAccount> account = accountOfUid(uid);
  if (!account) return std::nullopt;
  return account->home;
}

PortOwner siteBackendPortOwner(std::string_view domain, const BackendPortPlaces& places, std::string_view filesRoot) {
  auto site = std::make_shared<SiteAccounts>(cleanAnyPath(places.sites + "/" + std::string(domain)), filesRoot, places);
  return {.accepts = [site](uid_t uid) { return uid == 0 || site->own(uid); },
          .name = "an account of site " + std::string(domain)};
}

int siteBackendPort(std::string_view domain, const BackendPortPlaces& places) {
  if (std::optional<int> own = recordedPort(places, domain)) return *own;
  Result<std::vector<PortListener>> listening = places.listeners();
  return freshPort(domain, {}, places, listening ? *listening : std::vector<PortListener>{}, std::nullopt);
}

Result<AssignedBackendPort> assignSiteBackendPort(std::string_view domain, const BackendPortPlaces& places,
                                                  std::string_view filesRoot) {
  QM_TRY(checkCanonicalDomain(domain));
  const std::vector<PortListener> listening = QM_TRY_CTX(places.listeners(), "assign backend port");
  const std::optional<int> own = recordedPort(places, domain);
  if (own && !foreignHolder(listening, *own, siteBackendPortOwner(domain, places, filesRoot))) {
    return AssignedBackendPort{*own, false};
  }
  const int port = freshPort(domain, filesRoot, places, listening, own);
  QM_TRY_CTX(makeDirs(parentDir(places.registry), 0755), "record backend port");
  QM_TRY_CTX(makeDirs(places.registry, 0700), "record backend port");
  QM_TRY_CTX(writeFileAtomic(places.registry + "/" + std::string(domain), std::to_string(port) + "\n",
                             {.mode = 0600, .uid = 0, .gid = 0}),
             "record backend port");
  return AssignedBackendPort{port, own.has_value()};
}

}  // namespace qm
