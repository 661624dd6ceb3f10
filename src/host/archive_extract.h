// Unpacking a tar or tar.gz archive into a directory someone else may be
// able to write: entries that would climb out are refused, modes reduced to
// the permission bits (and set-group-ID on a directory). Everything is created beneath the destination's
// descriptor without following a link, an existing file is replaced rather
// than written through, and content streams through a fixed buffer, so
// memory does not grow with the archive.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/confined_dir.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "host/free_space.h"

namespace qm {

// The owners a restore into one account's tree may give: an owner or group
// the archive names is kept only when it is one of the kept ids, any other
// becomes the account's. A symbolic link always belongs to the account:
// nginx follows a link whose owner owns the target, so a link of root or of
// the web server would reach whatever that owner holds.
struct OwnerRule {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<uid_t> keptUids;
  std::vector<gid_t> keptGids;

  uid_t owner(uid_t stored) const;
  gid_t group(gid_t stored) const;
};

struct ExtractOptions {
  // Files and directories get the owner, group and permission bits stored
  // in the archive (a restore of the server's own backup; directories keep
  // set-group-ID too, files no set-id bit), and directories
  // the archive does not list take after the directory they are made in;
  // otherwise everything belongs to the agent, directories 0750.
  bool keepOwners = false;
  // With keepOwners, the stored ids pass through this rule when given.
  const OwnerRule* owners = nullptr;
  // Links come back as links, as tar makes them: symbolic links after every
  // other entry (so none can place a later one), never followed; hard links
  // when both names lie inside the destination and the linked file was
  // written by this extraction. Otherwise links are skipped.
  bool makeLinks = false;
  // Read as gzip whatever the name ("<path>: not in gzip format" otherwise).
  bool requireGzip = false;
  // When given, receives each entry left out, as "<stored name> (<why>)".
  std::vector<std::string>* skipped = nullptr;
  // When not empty, only the entries below this stored directory are
  // unpacked, each placed relative to it (its own entry is the destination
  // itself); every other entry is passed over (see placeOfEntry).
  std::string onlyBelow;
};

// Where an entry stands to onlyBelow: inside it (or it, or no onlyBelow at
// all), on the way to it (a directory above it, or the top), or outside.
// Names are compared cleaned, without a leading "/".
enum class EntryPlace { inside, onTheWay, outside };
EntryPlace placeOfEntry(std::string_view stored, std::string_view onlyBelow);
// A stored name as it is compared: cleaned, no leading "/", "" for the top.
std::string cleanedEntryName(std::string_view stored);

// A name ending in ".tar" (any case) is read as plain tar, every other name
// as gzip-compressed tar. Refusals: "blocked unsafe archive path: <name>",
// "blocked archive path outside target: <name>", and an error naming the
// entry when writing it would take the file system below the floor.
Status extractTarGzSafe(const std::string& archivePath, const ConfinedDir& destination,
                        const ExtractOptions& options = {});
// The same from an archive opened already (name as for the path form).
Status extractTarGzSafe(UniqueFd archive, const std::string& archiveName, const ConfinedDir& destination,
                        const ExtractOptions& options = {});
// The same for a destination given by path (cleaned, then opened; its last
// element must not be a link).
Status extractTarGzSafe(const std::string& archivePath, const std::string& destination,
                        const ExtractOptions& options = {});

}  // namespace qm
