// Stand-in programs for the account and file tools: each records its name
// and arguments, one line per call, in a shared log, then runs its body.
// PATH holds only the stand-ins, so no real tool can run by mistake.
#pragma once

#include <string>
#include <vector>

#include "base/text.h"
#include "support/temp_dir.h"

namespace qm::test {

class StandIns {
 public:
  StandIns() : path_((dir_.path() / "bin").string()) { dir_.write("calls.log", ""); }

  // A stand-in that logs "name arg1 arg2 ..." and then runs body (use
  // absolute paths for real tools inside it).
  void program(const std::string& name, const std::string& body = "exit 0\n") const {
    dir_.script("bin/" + name, "printf '%s' \"" + name + "\" >> " + log() +
                                   "\nfor a in \"$@\"; do printf ' %s' \"$a\" >> " + log() +
                                   "; done\nprintf '\\n' >> " + log() + "\n" + body);
  }

  // Every stand-in needed by the account step, the jail and the password,
  // succeeding; tests replace the ones they care about.
  void allSucceed() const {
    for (const char* name : {"groupadd", "useradd", "usermod", "chown", "chmod", "mknod", "chpasswd"}) {
      program(name);
    }
    program("id", "case \"$1\" in -u) echo 1001;; -g) echo 1002;; esac\n");
    program("ldd", "exit 1\n");
    program("systemctl");
    program("openssl", "echo '$6$saltsalt$abcdefghijklmnopqrstuvwxyz'\n");
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out = splitOn(readFile(dir_.path() / "calls.log"), '\n');
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  // Only the calls of one program.
  std::vector<std::string> callsOf(const std::string& name) const {
    std::vector<std::string> out;
    for (const std::string& c : calls()) {
      if (c == name || c.starts_with(name + " ")) out.push_back(c);
    }
    return out;
  }
  void clearCalls() const { dir_.write("calls.log", ""); }

  std::string log() const { return (dir_.path() / "calls.log").string(); }
  const TempDir& dir() const { return dir_; }
  std::string file(const std::string& rel) const { return (dir_.path() / rel).string(); }

 private:
  TempDir dir_;
  std::string path_;
  ScopedPath scoped_{path_};
};

}  // namespace qm::test
