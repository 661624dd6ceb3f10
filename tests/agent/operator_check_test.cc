#include "agent/operator_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace qm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Pairs = std::vector<std::pair<std::string, std::string>>;

const std::string kFile = "/etc/quillmere/agent.env";

ConfigOutcome read(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  return readConfig(args, [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(EnvironmentFile, ParsesAsSystemdDoes) {
  struct Case {
    std::string text;
    Pairs want;
  } cases[] = {
      {"QUILLMERE_URL=https://cp.example\n", {{"QUILLMERE_URL", "https://cp.example"}}},
      {"# QUILLMERE_URL=x\n; also=y\n#QUILLMERE_AGENT_TOKEN=\n", {}},
      {"  KEY = spaced value  \n", {{"KEY", "spaced value"}}},
      {"A=\"quoted \\\"x\\\" \\\\ $\"\n", {{"A", "quoted \"x\" \\ $"}}},
      {"A='single \\n kept'\n", {{"A", "single \\n kept"}}},
      {"A='it'\\''s'\n", {{"A", "it's"}}},
      {"A=one\\\ntwo\n", {{"A", "onetwo"}}},
      {"A=\n", {{"A", ""}}},
      {"not an assignment\n1BAD=x\nB-C=y\nGOOD=z", {{"GOOD", "z"}}},
      {"A=1\r\nA=2\r\n", {{"A", "1"}, {"A", "2"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseEnvironmentFile(c.text), c.want) << c.text;
  }
}

TEST(CheckSettings, FlagsThenEnvironmentThenFile) {
  Pairs file = {{"QUILLMERE_URL", "https://file.example//"},
                {"QUILLMERE_AGENT_TOKEN", "file-token"},
                {"QUILLMERE_RELEASE_PUBLIC_KEY", "/etc/quillmere/other.pem"}};
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    Pairs file;
    std::string url, urlFrom, token, tokenFrom, key, keyFrom;
  } cases[] = {
      {{"-check"}, {}, file, "https://file.example", kFile, "file-token", kFile, "/etc/quillmere/other.pem", kFile},
      {{"-check"},
       {{"QUILLMERE_URL", "https://env.example/"}, {"QUILLMERE_AGENT_TOKEN", "env-token"},
        {"QUILLMERE_RELEASE_PUBLIC_KEY", "/k.pem"}},
       file,
       "https://env.example", "environment QUILLMERE_URL", "env-token", "environment QUILLMERE_AGENT_TOKEN",
       "/k.pem", "environment QUILLMERE_RELEASE_PUBLIC_KEY"},
      {{"-url", "https://flag.example", "-token=flag-token", "-check"},
       {{"QUILLMERE_URL", "https://env.example"}},
       file,
       "https://flag.example", "flag -url", "flag-token", "flag -token", "/etc/quillmere/other.pem", kFile},
      {{"-check"}, {}, {}, "", "", "", "", "/etc/quillmere/release-public.pem", "default"},
      // An empty value in the file is no value.
      {{"-check"}, {}, {{"QUILLMERE_URL", ""}, {"QUILLMERE_AGENT_TOKEN", ""}}, "", "", "", "",
       "/etc/quillmere/release-public.pem", "default"},
  };
  for (const auto& c : cases) {
    ConfigOutcome start = read(c.args, c.env);
    ASSERT_TRUE(start.check);
    CheckSettings s = checkSettings(start, c.file, kFile);
    EXPECT_EQ(s.url.value, c.url);
    EXPECT_EQ(s.url.from, c.urlFrom);
    EXPECT_EQ(s.token.value, c.token);
    EXPECT_EQ(s.token.from, c.tokenFrom);
    EXPECT_EQ(s.releaseKey.value, c.key);
    EXPECT_EQ(s.releaseKey.from, c.keyFrom);
  }
}

TEST(CheckSettings, CheckNeedsNoUrlOrToken) {
  ConfigOutcome start = read({"-check"});
  EXPECT_TRUE(start.check);
  EXPECT_TRUE(start.logLine.empty());
  EXPECT_TRUE(start.stderrText.empty());
}

CheckSettings complete() {
  CheckSettings s;
  s.url = {"https://user:secret@cp.example", kFile};
  s.token = {"tok-123456", kFile};
  s.releaseKey = {"/etc/quillmere/release-public.pem", "default"};
  return s;
}

CheckSettings shortToken() {
  CheckSettings s = complete();
  s.token.value = "t";
  return s;
}

TEST(CheckReport, LinesAndExitStatus) {
  std::vector<ProgramGroup> groups = {{"sites", {{"nginx", true}, {"php-fpm8.2", false}}},
                                      {"mail", {{"postfix", false}}}};
  EnvironmentFileState file{true, "", 0100600};
  struct Case {
    std::string name;
    CheckSettings settings;
    EnvironmentFileState file;
    PlaneProbe plane;
    KeyProbe key;
    int exitCode;
    std::vector<std::string> lines;
  } cases[] = {
      {"ready", complete(), file, {PlaneAnswer::Accepted, "204 No Content"}, {true, ""}, 0,
       {"url: https://user:xxxxx@cp.example (from /etc/quillmere/agent.env)",
        "token: set (from /etc/quillmere/agent.env)", "environment file: /etc/quillmere/agent.env (mode 0600)",
        "release key: /etc/quillmere/release-public.pem (default): present and readable",
        "control plane: answers and accepts the token (one heartbeat sent, 204 No Content)",
        "  sites: nginx present, php-fpm8.2 missing", "  mail: postfix missing", "result: the agent can run"}},
      {"refused", complete(), file, {PlaneAnswer::Refused, "401 Unauthorized"}, {true, ""}, 1,
       {"control plane: answers but refuses the token (401 Unauthorized)",
        "result: the agent cannot run: the token is refused"}},
      {"down", complete(), file, {PlaneAnswer::NoAnswer, "couldn't connect"}, {false, "missing"}, 1,
       {"control plane: no answer: couldn't connect",
        "release key: /etc/quillmere/release-public.pem (default): missing; self-update cannot verify releases",
        "result: the agent cannot run: the control plane does not answer"}},
      {"server error", complete(), file, {PlaneAnswer::Other, "500 Internal Server Error"}, {true, ""}, 1,
       {"control plane: answers a heartbeat with 500 Internal Server Error"}},
      {"unset", CheckSettings{{}, {}, {"/k.pem", "default"}, 15}, {false, "", 0}, {}, {true, ""}, 1,
       {"url: not set (QUILLMERE_URL in /etc/quillmere/agent.env, or -url)",
        "token: not set (QUILLMERE_AGENT_TOKEN in /etc/quillmere/agent.env)",
        "environment file: /etc/quillmere/agent.env missing (the service reads its settings there)",
        "control plane: not asked (needs the url and the token)", "result: the agent cannot run: no url, no token"}},
      {"open file", complete(), {true, "", 0100644}, {PlaneAnswer::Accepted, "204 No Content"}, {true, ""}, 0,
       {"environment file: /etc/quillmere/agent.env has mode 0644, readable by other users; make it 0600"}},
      {"short token", shortToken(), file, {PlaneAnswer::Accepted, "204 No Content"}, {true, ""}, 0,
       {"token: set (from /etc/quillmere/agent.env)",
        "warning: agent token is shorter than 8 characters: it guards nothing and is not hidden in the log",
        "result: the agent can run"}},
      {"unreadable file", complete(), {true, "open: Permission denied", 0}, {PlaneAnswer::Accepted, "200 OK"},
       {false, "cannot be read: open: Permission denied"}, 0,
       {"environment file: /etc/quillmere/agent.env cannot be read: open: Permission denied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckReport report = formatCheckReport(c.settings, kFile, c.file, c.plane, c.key, groups);
    EXPECT_EQ(report.exitCode, c.exitCode) << report.text;
    for (const std::string& line : c.lines) EXPECT_THAT(report.text, HasSubstr("\n" + line + "\n"));
    EXPECT_THAT(report.text, Not(HasSubstr("tok-123456")));
    if (c.name != "short token") EXPECT_THAT(report.text, Not(HasSubstr("shorter than")));
    EXPECT_THAT(report.text, Not(HasSubstr("secret")));
  }
}

}  // namespace
}  // namespace qm
