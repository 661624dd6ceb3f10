// Reading tar and tar.gz archives with libarchive as a stream: the entries
// come one by one and memory does not grow with the archive.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

struct archive;

namespace qm {

class TarReader {
 public:
  // byName: a name ending in ".tar" (any case) is read as plain tar, every
  // other name as gzip-compressed tar; input that is not gzip then fails
  // ("gzip: invalid header") rather than pass through unfiltered.
  // gzip: gzip-compressed tar whatever the name, as "tar -xzf" reads it;
  // anything else fails with "<path>: not in gzip format".
  enum class Compression { byName, gzip };
  static Result<TarReader> open(const std::string& archivePath, Compression compression = Compression::byName);
  // The same for a file opened already; name chooses the format and names
  // it in messages.
  static Result<TarReader> open(UniqueFd fd, const std::string& name, Compression compression = Compression::byName);

  struct archive* get() const { return archive_.get(); }

 private:
  struct Free {
    void operator()(struct archive* a) const;
  };
  UniqueFd fd_;
  std::unique_ptr<struct archive, Free> archive_;
};

// libarchive's message for the last failure (with its errno), or fallback.
Error archiveError(struct archive* a, std::string_view fallback);

// Calls onEntry with each entry's stored name, in archive order.
Status listArchiveEntries(const std::string& archivePath, const std::function<void(std::string_view)>& onEntry,
                          TarReader::Compression compression = TarReader::Compression::byName);
// The same from an archive opened already (name as for TarReader::open).
Status listArchiveEntries(UniqueFd archive, const std::string& name,
                          const std::function<void(std::string_view)>& onEntry,
                          TarReader::Compression compression = TarReader::Compression::byName);

}  // namespace qm
