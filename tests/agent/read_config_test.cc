/*
 * Tests how command line flags and environment variables become one ConfigOutcome. The outcome
 * says whether to run the agent and, if not, which exit code to use and what to put on stdout,
 * stderr or the log. The tests go through a helper that swaps the process environment for a map,
 * so they neither read nor change real variables. Flag mistakes end with code 2 and the usage
 * text, bad settings with code 1 and one log line, and the informational flags with code 0.
 */
#include "agent/read_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace qm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs readConfig with a lookup that answers from the map. The pointers it hands out point into
// env, which lives until readConfig has returned.
ConfigOutcome read(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  return readConfig(args, [&env](const char* name) -> const char* {
    auto it = env.find(name);
    // An unset variable gives nullptr, as getenv does, so it stays distinct from one set to an
    // empty string.
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(ReadConfig, FlagForms) {
  struct Case {
    std::vector<std::string> args;
    std::string url;
    bool once;
    // 15 is the default when the flag is absent; 1 is the smallest value accepted.
    long poll;
  } cases[] = {
      {{"-url", "http://cp", "-token", "t"}, "http://cp", false, 15},
      {{"--url=http://cp/", "--token=t", "-once"}, "http://cp", true, 15},
      {{"-url=http://cp//", "-token", "t", "-once=false", "-poll-seconds", "1"}, "http://cp", false, 1},
      {{"-url", "HTTPS://cp:8443/base/", "-token", "t", "-poll-seconds=3600"}, "HTTPS://cp:8443/base", false, 3600},
      // "--" ends the flags; nothing may follow it.
      {{"-url", "http://cp", "-token", "t", "-once", "--"}, "http://cp", true, 15},
  };
  for (const auto& c : cases) {
    ConfigOutcome r = read(c.args);
    // Stops here on a refusal, because the settings below mean nothing then; the message shows why
    // it was refused.
    ASSERT_TRUE(r.run) << r.stderrText;
    EXPECT_EQ(r.config.baseUrl, c.url);
    EXPECT_EQ(r.config.token, "t");
    EXPECT_EQ(r.config.once, c.once);
    EXPECT_EQ(r.config.pollInterval.count(), c.poll);
  }
}

// The token is given both ways and the flag wins. The URL comes from the environment alone and
// loses its trailing slash just like one from a flag.
TEST(ReadConfig, EnvironmentDefaultsAndPrecedence) {
  ConfigOutcome r = read({"-token", "flag-token"}, {{"QUILLMERE_URL", "https://cp.example/"},
                                                    {"QUILLMERE_AGENT_TOKEN", "env-token"},
                                                    {"QUILLMERE_RELEASE_PUBLIC_KEY", "/tmp/key.pem"}});
  ASSERT_TRUE(r.run);
  EXPECT_EQ(r.config.baseUrl, "https://cp.example");
  EXPECT_EQ(r.config.token, "flag-token");
  EXPECT_EQ(r.config.releasePublicKeyFile, "/tmp/key.pem");
  // Without the variable the key file falls back to a fixed path.
  EXPECT_EQ(read({"-url", "http://u", "-token", "t"}).config.releasePublicKeyFile, "/etc/quillmere/release-public.pem");
}

// One line names both settings, whichever is missing, so the three environments expect the same
// text.
TEST(ReadConfig, MissingUrlOrToken) {
  for (auto env : {std::map<std::string, std::string>{{"QUILLMERE_URL", "http://cp"}},
                   std::map<std::string, std::string>{{"QUILLMERE_AGENT_TOKEN", "t"}},
                   std::map<std::string, std::string>{}}) {
    ConfigOutcome r = read({}, env);
    EXPECT_FALSE(r.run);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.logLine, "QUILLMERE_URL and QUILLMERE_AGENT_TOKEN are required");
  }
}

// The listing has to work on a machine that is not set up yet, so the missing URL and token must
// not turn into a problem line. With both set, the flag still keeps the agent from running.
TEST(ReadConfig, ListCapabilitiesNeedsNoControlPlane) {
  for (auto env : {std::map<std::string, std::string>{},
                   std::map<std::string, std::string>{{"QUILLMERE_URL", "http://cp"}, {"QUILLMERE_AGENT_TOKEN", "t"}}}) {
    ConfigOutcome r = read({"-list-capabilities"}, env);
    EXPECT_TRUE(r.listCapabilities);
    EXPECT_FALSE(r.run);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.logLine, "");
  }
  EXPECT_FALSE(read({"-url", "http://u", "-token", "t"}).listCapabilities);
}

// The version flag wins over whatever stands before or after it, and it needs no URL or token.
TEST(ReadConfig, VersionPrintsTheVersionAndEnds) {
  // Built from the constant, so a new version number needs no change here.
  const std::string line = "quillmere-agent " + std::string(kAgentVersion) + "\n";
  // Holds a token so that the exact comparison of stdout also shows that nothing of the
  // configuration is printed.
  const std::map<std::string, std::string> configured{{"QUILLMERE_URL", "http://cp"},
                                                      {"QUILLMERE_AGENT_TOKEN", "s3cret-token"}};
  struct Case {
    std::string title;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"one dash, nothing configured", {"-version"}, {}},
      {"two dashes, nothing configured", {"--version"}, {}},
      {"with a value attached", {"--version=true"}, {}},
      {"configured agent", {"-version"}, configured},
      {"before other flags that would run the agent", {"-version", "-url", "http://u", "-token", "t", "-once"}, {}},
      {"after -check and -list-capabilities", {"-check", "-list-capabilities", "--version"}, configured},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ConfigOutcome r = read(c.args, c.env);
    EXPECT_FALSE(r.run);
    // Both stay false even where their flags came first, so a caller that looks at them finds no
    // second mode to run.
    EXPECT_FALSE(r.check);
    EXPECT_FALSE(r.listCapabilities);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.stdoutText, line);
    EXPECT_EQ(r.stderrText, "");
    EXPECT_EQ(r.logLine, "");
  }
  // The flag off runs the agent as before.
  ConfigOutcome off = read({"-url", "http://u", "-token", "t", "-version=false"});
  EXPECT_TRUE(off.run);
  EXPECT_EQ(off.stdoutText, "");
}

// The token in the environment serves as the default of the token flag, and a usage text that
// lists defaults would print it. The help therefore has to describe the flag without its value.
TEST(ReadConfig, HelpNeverShowsTheToken) {
  for (const char* flag : {"-h", "-help", "--help", "--h"}) {
    ConfigOutcome r = read({flag}, {{"QUILLMERE_AGENT_TOKEN", "s3cret-token"}, {"QUILLMERE_URL", "http://cp"}});
    EXPECT_FALSE(r.run);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_THAT(r.stdoutText, HasSubstr("quillMere agent token"));
    EXPECT_THAT(r.stdoutText, HasSubstr("poll once then exit"));
    EXPECT_THAT(r.stdoutText, HasSubstr("poll interval in seconds"));
    EXPECT_THAT(r.stdoutText, HasSubstr("quillMere control plane URL"));
    EXPECT_THAT(r.stdoutText, Not(HasSubstr("s3cret-token")));
  }
}

// The problem comes first on stderr, then the usage. Where a stray word is followed by a flag, as
// in "run -once", the message names the word; after "--" even -once counts as a plain argument.
TEST(ReadConfig, BadFlagsExitTwoWithProblemAndUsage) {
  struct Case {
    std::vector<std::string> args;
    // The first line of stderr without its line break, which the check below adds.
    std::string problem;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-poll-seconds=abc"}, "invalid value \"abc\" for flag -poll-seconds: parse error"},
      {{"-poll-seconds", "1.5"}, "invalid value \"1.5\" for flag -poll-seconds: parse error"},
      {{"-once=maybe"}, "invalid boolean value \"maybe\" for -once: parse error"},
      {{"-url"}, "flag needs an argument: -url"},
      {{"---url=x"}, "bad flag syntax: ---url=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      // The agent has no subcommands: a stray argument is refused, not ignored.
      {{"check"}, "unexpected argument: check (the agent takes flags only)"},
      {{"-url", "http://cp", "-token", "t", "run", "-once"}, "unexpected argument: run (the agent takes flags only)"},
      {{"-url", "http://cp", "-token", "t", "--", "-once"}, "unexpected argument: -once (the agent takes flags only)"},
      {{"-check", "extra"}, "unexpected argument: extra (the agent takes flags only)"},
  };
  for (const auto& c : cases) {
    // A token is set here too, because the usage text is printed on this path as well.
    ConfigOutcome r = read(c.args, {{"QUILLMERE_AGENT_TOKEN", "s3cret-token"}});
    EXPECT_FALSE(r.run);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_THAT(r.stderrText, StartsWith(c.problem + "\nUsage of quillmere-agent:"));
    EXPECT_THAT(r.stderrText, Not(HasSubstr("s3cret-token")));
  }
}

// These values parse as flags but cannot be used, so they end with code 1 and a log line, without
// the usage text. The text localhost:8080 counts as having no scheme, not as a scheme named
// localhost.
TEST(ReadConfig, BadSettingsExitOneWithOneFatalLine) {
  struct Case {
    std::string title;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string line;
  } cases[] = {
      {"url without a scheme", {"-url", "panel.example.com"}, {}, "control plane url \"panel.example.com\" has no scheme: want http:// or https://"},
      {"url with another scheme", {"-url", "ftp://panel.example.com"}, {}, "control plane url scheme \"ftp\" is not http or https"},
      {"url without a host", {"-url", "https:///api"}, {}, "control plane url has no host"},
      {"url from the environment", {}, {{"QUILLMERE_URL", "localhost:8080"}}, "control plane url \"localhost:8080\" has no scheme: want http:// or https://"},
      {"poll interval zero", {"-url", "https://cp", "-poll-seconds", "0"}, {}, "poll interval 0 s is too short: at least 1 s"},
      {"poll interval negative", {"-url", "https://cp", "-poll-seconds=-5"}, {}, "poll interval -5 s is too short: at least 1 s"},
      {"self-update setting unknown", {"-url", "https://cp"}, {{"QUILLMERE_SELF_UPDATE", "maybe"}}, "QUILLMERE_SELF_UPDATE \"maybe\" is neither on nor off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::map<std::string, std::string> env = c.env;
    // Added to each case so that a missing token is not the problem that gets reported.
    env["QUILLMERE_AGENT_TOKEN"] = "s3cret-token";
    ConfigOutcome r = read(c.args, env);
    EXPECT_FALSE(r.run);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.logLine, c.line);
    // -check reports the same problem instead of stopping.
    std::vector<std::string> checkArgs = c.args;
    // Appended last, so the same bad setting is read once more, now with the check flag on.
    checkArgs.push_back("-check");
    ConfigOutcome checked = read(checkArgs, env);
    EXPECT_TRUE(checked.check);
    // Comparing the whole list also proves that one bad setting yields one problem.
    EXPECT_EQ(checked.problems, std::vector<std::string>{c.line});
  }
}

// Self-update is on unless it is switched off: unset and empty both mean on. Letter case and
// blanks around the word do not matter, while an unknown word is refused, as the table of bad
// settings shows.
TEST(ReadConfig, SelfUpdateSetting) {
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  } cases[] = {{nullptr, true}, {"", true},      {"on", true},   {"TRUE", true}, {"1", true},
               {"Yes", true},   {"off", false},  {"OFF", false}, {"false", false}, {"0", false},
               {"No", false},   {" off ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    std::map<std::string, std::string> env{{"QUILLMERE_URL", "https://cp"}, {"QUILLMERE_AGENT_TOKEN", "t"}};
    // Skipping nullptr leaves the variable out of the map, which is not the same as storing an
    // empty string; both ways are covered.
    if (c.value != nullptr) env["QUILLMERE_SELF_UPDATE"] = c.value;
    ConfigOutcome r = read({}, env);
    // An unknown word would stop the run and leave the setting undecided, hence the hard stop.
    ASSERT_TRUE(r.run) << r.logLine;
    EXPECT_EQ(selfUpdateEnabled(r.config), c.on);
  }
}

// The border is 8 characters: 7 warn, 8 do not. An empty token gives no warning here, since
// readConfig already reports a missing one.
TEST(ShortTokenWarning, OnlyForTokensTooShortToHide) {
  struct Case {
    std::string token;
    bool warns;
  } cases[] = {{"", false}, {"t", true}, {"1234567", true}, {"12345678", false}, {std::string(64, 'a'), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    std::string warning = shortTokenWarning(c.token);
    EXPECT_EQ(warning.empty(), !c.warns);
    if (c.warns) {
      // The text must not quote the token, which goes to the log unhidden.
      EXPECT_EQ(warning, "agent token is shorter than 8 characters: it guards nothing and is not hidden in the log");
    }
  }
}

}  // namespace
}  // namespace qm
