/*
 * Tests the parts of a Google Drive upload that need no network: reading the credentials, framing
 * the request body and reading the answer. The upload takes these in that order, with the archive
 * opened only after the credentials have passed. The last test stops at those two points, so no
 * request is sent.
 */
#include "backup/google_drive.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qm {
namespace {

const std::string kCredentialsError = "Google Drive backup credentials were not provided to the server agent";

// Blanks and line breaks around the values are cut, as pasted tokens often carry them, and unknown
// keys are ignored. A value of blanks alone counts as missing.
TEST(DriveCredentials, BothKeysTrimmedAndNonEmpty) {
  using Config = std::map<std::string, std::string>;
  auto ok = readDriveCredentials(Config{{"accessToken", " ya29.tok \n"}, {"folderId", "\tabc "}, {"x", "y"}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->accessToken, "ya29.tok");
  EXPECT_EQ(ok->folderId, "abc");

  const std::vector<Config> refused = {
      {},
      {{"accessToken", "tok"}},
      {{"folderId", "abc"}},
      {{"accessToken", "  "}, {"folderId", "abc"}},
      {{"accessToken", "tok"}, {"folderId", "\n"}},
      {{"AccessToken", "tok"}, {"FolderId", "abc"}},  // keys are exact
  };
  for (const Config& config : refused) {
    auto r = readDriveCredentials(config);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), kCredentialsError);
  }
}

TEST(DriveMultipart, MetadataAndFraming) {
  EXPECT_EQ(driveMetadataJson("server-server-1767225600.tar.gz", "abc"),
            R"({"name":"server-server-1767225600.tar.gz","parents":["abc"]})");
  // Quotes and backslashes are escaped, so a name cannot break out of its JSON string.
  EXPECT_EQ(driveMetadataJson("a\"b", "f\\1"), R"({"name":"a\"b","parents":["f\\1"]})");

  DriveMultipart m = driveMultipart("B0und", "site-example.com-1.tar.gz", "abc");
  EXPECT_EQ(m.contentType(), "multipart/form-data; boundary=B0und");
  // The archive bytes belong between head and tail. Head ends with the blank line that closes the
  // part's headers, and tail begins with the line break that must come before the closing
  // boundary; losing either would corrupt the upload.
  EXPECT_EQ(m.head + "DATA" + m.tail,
            "--B0und\r\n"
            "Content-Type: application/json; charset=UTF-8\r\n"
            "\r\n"
            R"({"name":"site-example.com-1.tar.gz","parents":["abc"]})"
            "\r\n"
            "--B0und\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"site-example.com-1.tar.gz\"\r\n"
            "Content-Type: application/gzip\r\n"
            "\r\n"
            "DATA"
            "\r\n--B0und--\r\n");
}

// A 2xx status alone is not success: the body must hold a non-empty id that is a string, so the
// number 7 is refused. Other statuses quote the body in the error, without its final line break.
TEST(DriveResponse, IdOrError) {
  struct Case {
    long status;
    std::string body;
    std::string id;     // expected id, or
    std::string error;  // the expected error; "*" for the JSON reader's own
  };
  // 64 KiB, to show that a body of this size is quoted in full.
  const std::string longBody(65536, 'x');
  const std::vector<Case> cases = {
      {200, R"({"id":"1AbC","name":"x.tar.gz"})", "1AbC", ""},
      {201, " {\"id\":\"z\"}\n", "z", ""},
      {200, R"({"name":"x.tar.gz"})", "", "Google Drive upload did not return a file id"},
      {200, R"({"id":""})", "", "Google Drive upload did not return a file id"},
      {200, R"({"id":7})", "", "Google Drive upload did not return a file id"},
      {200, "[]", "", "Google Drive upload did not return a file id"},
      {200, "not json", "", "*"},
      {401, "{\"error\":{\"code\":401,\"message\":\"Invalid Credentials\"}}\n", "",
       "Google Drive upload failed with HTTP 401: {\"error\":{\"code\":401,\"message\":\"Invalid Credentials\"}}"},
      {500, "", "", "Google Drive upload failed with HTTP 500: "},
      {403, longBody, "", "Google Drive upload failed with HTTP 403: " + longBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Cut to 80 characters so a failure on the long body stays readable.
    SCOPED_TRACE(c.body.substr(0, 80));
    auto r = driveFileIdFromResponse(c.status, c.body);
    if (!c.id.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.id);
    } else if (c.error == "*") {
      ASSERT_FALSE(r.has_value());
      // The rest of the text belongs to the JSON library and may change with it.
      EXPECT_TRUE(r.error().message().starts_with("parse error")) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(DriveUpload, NoCredentialsNoRequestNoFileOpened) {
  // The archive does not exist: the credentials are checked before the file.
  auto r = uploadBackupToGoogleDrive("/nonexistent/site-x-1.tar.gz", {{"accessToken", "tok"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kCredentialsError);

  auto missing = uploadBackupToGoogleDrive("/nonexistent/site-x-1.tar.gz", {{"accessToken", "tok"}, {"folderId", "f"}});
  ASSERT_FALSE(missing.has_value());
  // With both values present the next obstacle is the file, which shows that the refusal above
  // came before any attempt to open it.
  EXPECT_EQ(missing.error().message(), "open /nonexistent/site-x-1.tar.gz: no such file or directory");
}

}  // namespace
}  // namespace qm
