// Test helpers: a temporary directory removed at scope end, files and
// executable stand-in scripts written into it, and PATH pointed at it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qm::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::filesystem::path write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    std::filesystem::path p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }

  // The whole file, or "" when it cannot be read.
  std::string read(const std::string& rel) const {
    std::ifstream in(path_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // An executable shell script.
  std::filesystem::path script(const std::string& rel, const std::string& body) const {
    return write(rel, "#!/bin/sh\n" + body, 0755);
  }

 private:
  std::filesystem::path path_;
};

// Sets PATH for the scope and restores it afterwards.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = ::getenv("PATH");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (hadOld_) {
      ::setenv("PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  bool hadOld_ = false;
  std::string old_;
};

// Packs parent/name into a gzip-compressed tar archive with the tar program,
// as an operator or another tool would; true on success.
inline bool tarGz(const std::string& archive, const std::filesystem::path& parent, const std::string& name) {
  std::string command = "tar -czf '" + archive + "' -C '" + parent.string() + "' '" + name + "'";
  return std::system(command.c_str()) == 0;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// File information of p itself (a link is described, not followed); a
// missing p fails the test and gives zeros.
inline struct stat statOf(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) ADD_FAILURE() << "lstat " << p;
  return st;
}

// How many entries a directory holds.
inline std::size_t entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace qm::test
