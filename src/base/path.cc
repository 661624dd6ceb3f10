/*
 * Handles paths as text; only resolveExistingPrefix asks the file system. Both cleaners split on
 * "/" and keep a stack of elements that ".." pops, and isWithinPath compares two paths after
 * cleanAnyPath has brought them to one form. resolveExistingPrefix moves elements from the end
 * into a remainder until realpath succeeds, then joins the two again.
 */
#include "base/path.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/file_write.h"
#include "base/text.h"

namespace qm {

std::string parentDir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Cutting at index 0 would leave an empty string, so a name directly under the root gets "/".
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string baseName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string> parts;
  for (const std::string& element : splitOn(path, '/')) {
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(element);
  }
  return "/" + join(parts, "/");
}

Result<std::string> resolveExistingPrefix(const std::string& path) {
  std::string existing = path;
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(existing.c_str(), buf) != nullptr) {
      // With only /srv existing, "/srv/a/b" gets here with rest "a/b". When buf is "/", the joined
      // "//a/b" is collapsed by cleanPath.
      return cleanPath(std::string(buf) + (rest.empty() ? "" : "/" + rest));
    }
    int err = errno;
    // A non-directory on the way ends what can exist, like a missing element.
    if ((err != ENOENT && err != ENOTDIR) || existing == "/") return fail(fileError("realpath", existing, err));
    struct stat st{};
    // The entry itself exists although realpath found nothing, so its target is what is missing.
    if (::lstat(existing.c_str(), &st) == 0) return fail("realpath " + existing + ": dangling link");
    std::string last = baseName(existing);
    rest = rest.empty() ? last : last + "/" + rest;
    existing = parentDir(existing);
  }
}

std::string cleanAnyPath(std::string_view path) {
  bool rooted = path.starts_with('/');
  std::vector<std::string> parts;
  for (const std::string& element : splitOn(path, '/')) {
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." already kept cannot be cancelled by the next one: "../../a" stays as it is, while
      // "a/../b" becomes "b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
      }
      continue;
    }
    parts.push_back(element);
  }
  std::string out = (rooted ? "/" : "") + join(parts, "/");
  return out.empty() ? "." : out;
}

bool isWithinPath(std::string_view base, std::string_view candidate) {
  std::string b = cleanAnyPath(base);
  std::string c = cleanAnyPath(candidate);
  if (c == b) return true;
  // The root holds every absolute path; "/" + "/" would hold none.
  if (b == "/") return c.starts_with('/');
  // The "/" test keeps siblings out: "/srv/app2" starts with "/srv/app", but its byte 8 is "2".
  return c.size() > b.size() && c.starts_with(b) && c[b.size()] == '/';
}

}  // namespace qm
