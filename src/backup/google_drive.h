// The upload of a finished backup archive into a Google Drive folder: one
// multipart request of the Drive API v3, the archive streamed from disk.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

inline constexpr std::string_view kDriveUploadUrl =
    "https://www.googleapis.com/upload/drive/v3/files?uploadType=multipart&fields=id,name";

struct DriveCredentials {
  std::string accessToken;
  std::string folderId;
};

// Both keys trimmed and non-empty, or the credentials error.
Result<DriveCredentials> readDriveCredentials(const std::map<std::string, std::string>& backupConfig);

// {"name":...,"parents":[folderId]}, compact.
std::string driveMetadataJson(std::string_view fileName, std::string_view folderId);

// The multipart framing around the archive's bytes: everything before them
// (the metadata part and the media part's headers) and everything after.
struct DriveMultipart {
  std::string boundary;
  std::string head;
  std::string tail;
  std::string contentType() const { return "multipart/form-data; boundary=" + boundary; }
};
DriveMultipart driveMultipart(std::string_view boundary, std::string_view fileName, std::string_view folderId);

// The answer of the upload: the new file's id, or the error of its status
// or body.
Result<std::string> driveFileIdFromResponse(long status, std::string_view body);

// Returns the new file's id. No request is made without both credentials.
Result<std::string> uploadBackupToGoogleDrive(const std::string& archivePath,
                                              const std::map<std::string, std::string>& backupConfig);

}  // namespace qm
