// Uploads one archive with the agent's Google Drive upload, as a backup
// does after the archive is complete, and prints the file id. The bench
// runs it inside a test host where www.googleapis.com is a local server.
//
//   qm-bench-upload ARCHIVE   (token and folder id from the environment:
//                              QM_BENCH_DRIVE_TOKEN, QM_BENCH_DRIVE_FOLDER)
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "backup/google_drive.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qm-bench-upload ARCHIVE\n");
    return 2;
  }
  const char* token = std::getenv("QM_BENCH_DRIVE_TOKEN");
  const char* folder = std::getenv("QM_BENCH_DRIVE_FOLDER");
  std::map<std::string, std::string> config{{"accessToken", token ? token : ""},
                                            {"folderId", folder ? folder : ""}};
  qm::Result<std::string> id = qm::uploadBackupToGoogleDrive(argv[1], config);
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", id->c_str());
  return 0;
}
