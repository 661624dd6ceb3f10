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

CheckFacts facts(PlaneProbe plane, KeyProbe key = {true, "", "ab12"},
                 EnvironmentFileState file = {true, "", 0100600}) {
  CheckFacts f;
  f.file = file;
  f.plane = std::move(plane);
  f.key = std::move(key);
  f.install = {"/lib/systemd/system/quillmere-agent.service", "/usr/local/bin/quillmere-agent", "0.4.0", true,
               "0.3.37", "active", "/lib/systemd/system/quillmere-system-update.service"};
  f.clock = "2031-01-02 03:04:05 UTC";
  f.groups = {{"sites", {{"nginx", true}, {"php-fpm8.2", false}}}, {"mail", {{"postfix", false}}}};
  return f;
}

TEST(CheckReport, LinesAndExitStatus) {
  const std::string tokenStep =
      "  next step: copy this server's agent token from the control panel into QUILLMERE_AGENT_TOKEN in "
      "/etc/quillmere/agent.env";
  CheckFacts bare = facts({});
  bare.install = {};
  bare.selfUpdate = {"Off", kFile};
  CheckFacts envOff = facts({PlaneAnswer::Accepted, "204 No Content", "", false});
  envOff.selfUpdate = {"no", "environment QUILLMERE_SELF_UPDATE"};
  CheckFacts laterSetting = facts({PlaneAnswer::Accepted, "204 No Content", "", false});
  laterSetting.selfUpdate = {"later", kFile};
  CheckSettings noScheme = complete();
  noScheme.url.value = "cp.example";
  CheckSettings plainHttp = complete();
  plainHttp.url.value = "http://cp.example";
  CheckSettings busyLoop = complete();
  busyLoop.pollSeconds = 0;
  struct Case {
    std::string name;
    CheckSettings settings;
    CheckFacts facts;
    int exitCode;
    std::vector<std::string> lines;
    std::vector<std::string> absent = {};
  } cases[] = {
      {"ready", complete(), facts({PlaneAnswer::Accepted, "204 No Content", "", false}), 0,
       {"url: https://user:xxxxx@cp.example (from /etc/quillmere/agent.env)",
        "token: set (from /etc/quillmere/agent.env)", "environment file: /etc/quillmere/agent.env (mode 0600)",
        "release key: /etc/quillmere/release-public.pem (default): present, sha256 ab12",
        "self-update: on (QUILLMERE_SELF_UPDATE not set)",
        "unit: /lib/systemd/system/quillmere-agent.service runs /usr/local/bin/quillmere-agent (0.4.0), active",
        "packaged agent: /usr/lib/quillmere-agent/quillmere-agent (0.3.37)",
        "system updates: quillmere-system-update.service installed "
        "(/lib/systemd/system/quillmere-system-update.service)",
        "control plane: answers and accepts the token (one heartbeat sent, 204 No Content)",
        "  sites: nginx present, php-fpm8.2 missing", "  mail: postfix missing", "result: the agent can run"},
       {"next step", "local clock"}},
      {"refused", complete(), facts(classifyHeartbeatStatus(401, "401 Unauthorized")), 1,
       {"control plane: answers but refuses the token (401 Unauthorized)", tokenStep,
        "result: the agent cannot run: the token is refused"}},
      {"no connection", complete(),
       facts(classifyTransferFailure(7, 0, "Failed to connect to 127.0.0.1 port 9"), {false, "missing", ""}), 1,
       {"control plane: no answer: no connection: Failed to connect to 127.0.0.1 port 9",
        "release key: /etc/quillmere/release-public.pem (default): missing; self-update cannot verify releases",
        "result: the agent cannot run: the control plane does not answer"}},
      {"name", complete(), facts(classifyTransferFailure(6, 0, "Could not resolve host: cp.invalid")), 1,
       {"control plane: no answer: the name does not resolve: Could not resolve host: cp.invalid",
        "result: the agent cannot run: the control plane's name does not resolve"}},
      {"expired", complete(),
       facts(classifyTransferFailure(60, 10, "SSL certificate problem: certificate has expired")), 1,
       {"control plane: TLS failed: certificate has expired (SSL certificate problem: certificate has expired)",
        "  local clock: 2031-01-02 03:04:05 UTC",
        "result: the agent cannot run: the control plane's certificate is not accepted"}},
      {"untrusted", complete(),
       facts(classifyTransferFailure(60, 20, "SSL certificate problem: unable to get local issuer certificate")), 1,
       {"control plane: TLS failed: unable to get local issuer certificate (SSL certificate problem: unable to "
        "get local issuer certificate)"},
       {"local clock"}},
      {"server error", complete(), facts(classifyHeartbeatStatus(500, "500 Internal Server Error")), 1,
       {"control plane: answers a heartbeat with 500 Internal Server Error",
        "result: the agent cannot run: the control plane refuses heartbeats"}},
      {"unset", CheckSettings{{}, {}, {"/k.pem", "default"}, 15}, bare, 1,
       {"url: not set (QUILLMERE_URL in /etc/quillmere/agent.env, or -url)",
        "token: not set (QUILLMERE_AGENT_TOKEN in /etc/quillmere/agent.env)",
        "environment file: /etc/quillmere/agent.env (mode 0600)",
        "self-update: off (QUILLMERE_SELF_UPDATE=Off from /etc/quillmere/agent.env)",
        "unit: quillmere-agent.service not found", "packaged agent: /usr/lib/quillmere-agent/quillmere-agent not installed",
        "system updates: quillmere-system-update.service not installed; system_updates_apply will refuse",
        "control plane: not asked (needs the url and the token)", "result: the agent cannot run: no url, no token"}},
      // What would stop the agent at start stops -check too.
      {"url without a scheme", noScheme, facts({PlaneAnswer::Accepted, "204 No Content", "", false}), 1,
       {"url: cp.example (from /etc/quillmere/agent.env)",
        "  problem: control plane url \"cp.example\" has no scheme: want http:// or https://",
        "result: the agent cannot run: the url is not usable"}},
      {"plain http beyond this machine", plainHttp, facts({PlaneAnswer::Accepted, "204 No Content", "", false}), 0,
       {"url: http://cp.example (from /etc/quillmere/agent.env)",
        "warning: control plane url uses plain http to cp.example: the agent token and every task travel "
        "unencrypted; use https",
        "result: the agent can run"}},
      {"busy loop", busyLoop, facts({PlaneAnswer::Accepted, "204 No Content", "", false}), 1,
       {"poll interval: 0 s", "  problem: poll interval 0 s is too short: at least 1 s", "result: the agent cannot run: the poll interval is too short"}},
      {"self-update setting nobody knows", complete(), laterSetting, 1,
       {"self-update: not a valid setting, the agent will not start (QUILLMERE_SELF_UPDATE=later from "
        "/etc/quillmere/agent.env)",
        "result: the agent cannot run: QUILLMERE_SELF_UPDATE is not a valid setting"}},
      {"self-update off in the environment", complete(), envOff, 0,
       {"self-update: off (QUILLMERE_SELF_UPDATE=no from environment QUILLMERE_SELF_UPDATE)"}},
      {"open file", complete(),
       facts({PlaneAnswer::Accepted, "204 No Content", "", false}, {true, "", "ab12"}, {true, "", 0100644}), 0,
       {"environment file: /etc/quillmere/agent.env has mode 0644, readable by other users; make it 0600"}},
      {"short token", shortToken(), facts({PlaneAnswer::Accepted, "204 No Content", "", false}), 0,
       {"token: set (from /etc/quillmere/agent.env)",
        "warning: agent token is shorter than 8 characters: it guards nothing and is not hidden in the log",
        "result: the agent can run"}},
      {"unreadable file", complete(),
       facts({PlaneAnswer::Accepted, "200 OK", "", false}, {false, "cannot be read: open: Permission denied", ""},
             {true, "open: Permission denied", 0}),
       0, {"environment file: /etc/quillmere/agent.env cannot be read: open: Permission denied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckReport report = formatCheckReport(c.settings, kFile, c.facts);
    EXPECT_EQ(report.exitCode, c.exitCode) << report.text;
    for (const std::string& line : c.lines) EXPECT_THAT(report.text, HasSubstr("\n" + line + "\n"));
    for (const std::string& text : c.absent) EXPECT_THAT(report.text, Not(HasSubstr(text)));
    EXPECT_THAT(report.text, Not(HasSubstr("tok-123456")));
    if (c.name != "short token") {
      EXPECT_THAT(report.text, Not(HasSubstr("shorter than")));
    }
    EXPECT_THAT(report.text, Not(HasSubstr("secret")));
  }
}

TEST(UnitExecStart, TheProgramOfTheLastAssignment) {
  struct Case {
    std::string title;
    std::string text;
    std::string current;
    std::string want;
  } cases[] = {
      {"plain", "[Service]\nExecStart=/usr/local/bin/quillmere-agent\n", "", "/usr/local/bin/quillmere-agent"},
      {"arguments and blanks", "ExecStart= /opt/qm/agent -poll-seconds 5\n", "", "/opt/qm/agent"},
      {"prefixes", "ExecStart=-@/usr/bin/agent agent\n", "", "/usr/bin/agent"},
      {"drop-in resets, then sets", "[Service]\nExecStart=\nExecStart=/srv/agent\n", "/usr/local/bin/quillmere-agent",
       "/srv/agent"},
      {"drop-in without ExecStart keeps it", "[Service]\nNice=5\n", "/usr/local/bin/quillmere-agent",
       "/usr/local/bin/quillmere-agent"},
      {"ExecStartPre is not it", "ExecStartPre=/usr/lib/quillmere-agent/start-check\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(unitExecStart(c.text, c.current), c.want);
  }
}

TEST(SelfUpdateSetting, EnvironmentThenFile) {
  Pairs file = {{"QUILLMERE_SELF_UPDATE", "on"}, {"QUILLMERE_SELF_UPDATE", "off"}};
  CheckSetting fromFile = selfUpdateCheckSetting(nullptr, file, kFile);
  EXPECT_EQ(fromFile.value, "off");
  EXPECT_EQ(fromFile.from, kFile);
  CheckSetting fromEnv = selfUpdateCheckSetting("yes", file, kFile);
  EXPECT_EQ(fromEnv.value, "yes");
  EXPECT_EQ(fromEnv.from, "environment QUILLMERE_SELF_UPDATE");
  EXPECT_EQ(selfUpdateCheckSetting(nullptr, {}, kFile).from, "");
}

}  // namespace
}  // namespace qm
