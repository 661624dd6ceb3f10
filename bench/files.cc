// Drives the agent's own archive extractor and tree copy from the command
// line, so that they can be timed against GNU tar and cp on the same data.
//
//   qm-bench-files extract ARCHIVE DEST   (DEST is created when missing)
//   qm-bench-files copy SOURCE DEST       (DEST must not exist)
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "base/confined_dir.h"
#include "base/path.h"
#include "host/archive_extract.h"
#include "host/tree_copy.h"

namespace {

qm::Status run(const std::string& verb, const std::string& from, const std::string& to) {
  if (verb == "extract") {
    ::mkdir(to.c_str(), 0750);
    return qm::extractTarGzSafe(from, to);
  }
  if (verb == "copy") {
    qm::ConfinedDir source = QM_TRY(qm::ConfinedDir::open(from));
    qm::ConfinedDir base = QM_TRY(qm::ConfinedDir::open(qm::parentDir(qm::cleanPath(to))));
    return qm::copyTree(source, base, qm::baseName(qm::cleanPath(to)));
  }
  return qm::fail("unknown verb " + verb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: qm-bench-files extract ARCHIVE DEST | copy SOURCE DEST\n");
    return 2;
  }
  qm::Status s = run(argv[1], argv[2], argv[3]);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
