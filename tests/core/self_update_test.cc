/*
 * Checks the single steps of the agent's self-update without a network: reading the manifest,
 * choosing the artifact, joining a download URL, writing the files on disk, and the marker text.
 * Parsing, selection and URL tests feed literal inputs to one function at a time. The disk tests
 * share a fixture whose temporary directory holds the installed program as target_ and, beside it,
 * the ".new" candidate that installRelease writes first and then renames over it. The marker that
 * writeUpdateMarker stores is plain "key value" lines, which markerValue reads back.
 */
#include "core/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qm {
namespace {

namespace fs = std::filesystem;

// Keys match in any letter case and unknown ones, such as "channel" and "size", are skipped. A
// null element becomes an artifact with empty fields instead of being dropped, so three elements
// give three artifacts.
TEST(ReleaseManifestTest, ReadsKnownKeysAndIgnoresOthers) {
  Result<ReleaseManifest> m = parseReleaseManifest(R"({
    "version": "0.4.0",
    "channel": "stable",
    "PUBLICKEYURL": "/releases/quillmere-agent/release-public.pem",
    "Artifacts": [
      {"os": "linux", "arch": "arm64", "url": "/a/arm64", "signatureUrl": "/a/arm64.sig", "sha256": "11"},
      {"OS": "linux", "Arch": "amd64", "URL": "/a/amd64", "signatureurl": "/a/amd64.sig",
       "SHA256": "22", "size": 1234},
      null
    ]
  })");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "0.4.0");
  EXPECT_EQ(m->publicKeyUrl, "/releases/quillmere-agent/release-public.pem");
  ASSERT_EQ(m->artifacts.size(), 3u);
  EXPECT_EQ(m->artifacts[0].arch, "arm64");
  const ReleaseArtifact& a = m->artifacts[1];
  EXPECT_EQ(a.os, "linux");
  EXPECT_EQ(a.arch, "amd64");
  EXPECT_EQ(a.url, "/a/amd64");
  EXPECT_EQ(a.signatureUrl, "/a/amd64.sig");
  EXPECT_EQ(a.sha256, "22");
  EXPECT_EQ(m->artifacts[2].os, "");
}

TEST(ReleaseManifestTest, ExactKeyWinsOverCaseFoldedOne) {
  Result<ReleaseManifest> m = parseReleaseManifest(R"({"VERSION": "folded", "version": "exact"})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "exact");
}

// A null counts as an absent value, so parsing succeeds with an empty version. Refusing such a
// manifest is left to selfUpdateExecutable, which reports the missing version.
TEST(ReleaseManifestTest, NullsLeaveFieldsEmpty) {
  Result<ReleaseManifest> m = parseReleaseManifest(R"({"version": null, "artifacts": null})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "");
  EXPECT_TRUE(m->artifacts.empty());
}

// One value of the wrong type, even deep inside an artifact, fails the parse as a whole and gives
// no partial manifest. The later entries cover a top-level array, a second document after the
// first, an unclosed object and empty input.
TEST(ReleaseManifestTest, WrongShapesFailTheWholeDocument) {
  const char* documents[] = {
      R"({"version": 4})",
      R"({"version": "1", "artifacts": {"os": "linux"}})",
      R"({"version": "1", "artifacts": ["linux"]})",
      R"({"version": "1", "artifacts": [{"os": "linux", "arch": ["amd64"]}]})",
      R"({"version": "1", "publicKeyUrl": true})",
      R"(["version", "1"])",
      R"({"version": "1"} {"version": "2"})",
      R"({"version": "1")",
      "",
  };
  for (const char* doc : documents) {
    EXPECT_FALSE(parseReleaseManifest(doc)) << doc;
  }
}

TEST(SelectArtifactTest, TakesFirstExactLinuxAmd64) {
  struct Case {
    const char* name;
    std::vector<ReleaseArtifact> artifacts;
    // Since empty stands for "none found", an artifact that a case expects to be chosen needs a
    // URL that is not empty.
    std::string wantUrl;  // empty: none found
  };
  const Case cases[] = {
      {"first of two matches",
       {{"linux", "arm64", "/arm", "", ""}, {"linux", "amd64", "/one", "", ""}, {"linux", "amd64", "/two", "", ""}},
       "/one"},
      {"letter case matters", {{"Linux", "amd64", "/a", "", ""}, {"linux", "AMD64", "/b", "", ""}}, ""},
      {"other platforms only", {{"darwin", "amd64", "/a", "", ""}, {"linux", "x86_64", "/b", "", ""}}, ""},
      {"no artifacts", {}, ""},
  };
  for (const Case& c : cases) {
    Result<ReleaseArtifact> a = selectArtifact(c.artifacts);
    if (c.wantUrl.empty()) {
      ASSERT_FALSE(a) << c.name;
      EXPECT_EQ(a.error().message(), "no release artifact for linux/amd64") << c.name;
    } else {
      ASSERT_TRUE(a) << c.name << ": " << a.error().message();
      EXPECT_EQ(a->url, c.wantUrl) << c.name;
    }
  }
}

class InstallReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qm-install-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    target_ = (dir_ / "quillmere-agent").string();
    candidate_ = target_ + ".new";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The chmod after writing makes the mode exact whatever the umask. A failing ASSERT here leaves
  // just this helper, not the test that called it.
  static void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The mask drops the file type and keeps the permission, set-id and sticky bits. If stat fails,
  // the zeroed struct gives mode 0 along with the recorded failure.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  fs::path dir_;
  std::string target_;
  std::string candidate_;
};

TEST_F(InstallReleaseTest, ReplacesExecutableWithMode0755WhateverTheUmask) {
  writeFile(target_, "old build", 0700);
  // Longer than the new build on purpose: writing over it without truncating would leave its tail
  // in the installed program.
  writeFile(candidate_, "stale candidate that is longer than the new build", 0600);
  const std::string build("new\0build", 9);

  // Under umask 077 a file created with 0755 ends up as 0700, so the expected mode shows that it
  // is set explicitly. The umask is process-wide and is put back before the first ASSERT, which
  // could leave the test early.
  mode_t old = ::umask(077);
  Status s = installRelease(build, target_);
  ::umask(old);

  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(readFile(target_), build);
  EXPECT_EQ(modeOf(target_), 0755u);
  EXPECT_FALSE(fs::exists(candidate_));
}

TEST_F(InstallReleaseTest, StaleCandidateLinkIsReplacedNotWrittenThrough) {
  const std::string elsewhere = (dir_ / "elsewhere").string();
  writeFile(elsewhere, "keep me", 0644);
  // Opening the candidate through this link would overwrite "elsewhere", and renaming the link
  // would turn the installed program into a symlink. The checks below rule out both.
  fs::create_symlink(elsewhere, candidate_);

  Status s = installRelease("new build", target_);

  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(readFile(target_), "new build");
  EXPECT_FALSE(fs::is_symlink(target_));
  EXPECT_EQ(readFile(elsewhere), "keep me");
}

TEST_F(InstallReleaseTest, FailedRenameRemovesCandidate) {
  // A regular file cannot be renamed over a directory, so the failure comes at the last step, when
  // the candidate has already been written and has to be removed again.
  fs::create_directory(target_);
  fs::create_directory(fs::path(target_) / "inside");

  Status s = installRelease("new build", target_);

  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("replace agent binary: rename " + candidate_ + " " + target_ + ": "))
      << s.error().message();
  EXPECT_FALSE(fs::exists(candidate_));
  EXPECT_TRUE(fs::is_directory(target_));
}

TEST_F(InstallReleaseTest, UnwritableCandidateFailsBeforeTouchingAnything) {
  const std::string missing = (dir_ / "missing" / "quillmere-agent").string();

  Status s = installRelease("new build", missing);

  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "write update candidate: open " + missing + ".new: no such file or directory");
}

TEST_F(InstallReleaseTest, PreviousBinaryIsAByteForByteCopy) {
  const std::string build("old\0build\x7f" "ELF", 13);
  // The program has mode 0700 while its copy is expected to have 0755: the content is copied but
  // the mode is set, not carried over.
  writeFile(target_, build, 0700);
  const std::string previous = target_ + ".previous";
  const std::string elsewhere = (dir_ / "elsewhere").string();
  writeFile(elsewhere, "keep me", 0644);
  fs::create_symlink(elsewhere, previous);

  Status s = keepPreviousBinary(target_);

  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(readFile(previous), build);
  EXPECT_FALSE(fs::is_symlink(previous));
  EXPECT_EQ(modeOf(previous), 0755u);
  EXPECT_EQ(readFile(elsewhere), "keep me");
  EXPECT_EQ(readFile(target_), build);
}

TEST_F(InstallReleaseTest, UpdateMarkerInAPrivateDirectory) {
  const std::string state = (dir_ / "lib" / "agent-update").string();
  // The first round starts without "lib" or "agent-update", so the parents must be created too.
  // The second finds the directory opened up to 0755 and must bring it back to 0700, and it must
  // replace the marker rather than append to it.
  for (bool existed : {false, true}) {
    if (existed) {
      ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
    }

    Status s = writeUpdateMarker(state, "9.9.9");

    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(modeOf(state), 0700u) << existed;
    EXPECT_EQ(modeOf(state + "/update-pending"), 0600u);
    EXPECT_EQ(readFile(state + "/update-pending"), "version 9.9.9\nprevious " + std::string(kAgentVersion) + "\n");
  }
}

TEST(UpdateMarkerTest, VersionsStayOnOneLine) {
  struct Case {
    std::string version, line;
  } cases[] = {
      {"9.9.9", "version 9.9.9"},
      {"1.0\nstart 1", "version 1.0?start 1"},
      {"a\tb\x7f", "version a?b?"},
      {"caf\xc3\xa9", "version caf??"},
      {"", "version ?"},
  };
  for (const Case& c : cases) {
    std::string text = updateMarkerText(c.version, "0.3.36");
    EXPECT_EQ(text, c.line + "\nprevious 0.3.36\n") << c.version;
    EXPECT_EQ(markerValue(text, "previous"), "0.3.36");
  }
}

// The key must be followed by a space, so "versions x" does not answer for "version", and the
// first of repeated keys wins. A missing key, a bare key and an empty value give the same empty
// string.
TEST(UpdateMarkerTest, ValueOfTheFirstMatchingLine) {
  const std::string text = "version 9.9.9\nversions x\nprevious 0.3.36\nstart 10\nstart 20\nversion 1\n";
  EXPECT_EQ(markerValue(text, "version"), "9.9.9");
  EXPECT_EQ(markerValue(text, "start"), "10");
  EXPECT_EQ(markerValue(text, "previous"), "0.3.36");
  EXPECT_EQ(markerValue(text, "missing"), "");
  EXPECT_EQ(markerValue("version\nversion \n", "version"), "");
}

TEST(ReleaseUrlTest, PathsMayNotLeaveTheControlPlane) {
  struct Case {
    std::string base, path, url;  // url empty: refused
  } cases[] = {
      {"http://127.0.0.1:8080", "/releases/a", "http://127.0.0.1:8080/releases/a"},
      {"http://127.0.0.1:8080", "/../a?b#c", "http://127.0.0.1:8080/../a?b#c"},
      {"https://plane.example/base", "/a", "https://plane.example/base/a"},
      {"http://127.0.0.1:8080", "@other.host/x", ""},
      {"http://127.0.0.1", "@127.0.0.1/x", ""},
      {"https://plane.example", ".evil.example/x", ""},
      {"https://plane.example", "x", ""},
      {"https://plane.example", ":8443/x", ""},
      {"https://plane.example:443", "/x", "https://plane.example:443/x"},
      // Not a URL at all: left to the download, which reports it.
      {"http://127.0.0.1:8080", ":9/x", "http://127.0.0.1:8080:9/x"},
  };
  for (const Case& c : cases) {
    Result<std::string> url = releaseUrl(c.base, c.path);
    if (c.url.empty()) {
      ASSERT_FALSE(url) << c.base << " " << c.path;
      EXPECT_EQ(url.error().message(), "release path \"" + c.path + "\" leaves the control plane's host");
    } else {
      ASSERT_TRUE(url) << c.path << ": " << url.error().message();
      EXPECT_EQ(*url, c.url);
    }
  }
}

}  // namespace
}  // namespace qm
