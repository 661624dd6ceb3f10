// A jail host for tests: stand-ins for every tool, an sshd stand-in and a
// drop-in directory inside the test's own directory, no host programs.
#pragma once

#include "accounts/site_jail.h"
#include "stand_ins.h"

namespace qm::test {

struct TestJailHost {
  StandIns tools;
  JailHost host;
  TestJailHost() {
    tools.allSucceed();
    host.sshd.sshdPath = tools.dir().script("sbin/sshd", "exit 0\n").string();
    host.sshd.configDir = tools.file("sshd_config.d");
  }
};

}  // namespace qm::test
