/*
 * Builds the agent's start-up decision from the environment and the flags. Variables are read
 * first and serve as the flags' starting values, so a flag wins over its variable. Requests that
 * end the process, such as help, a usage error or the version, return early; what remains is
 * checked and copied into the config. A normal run stops at the first problem, while -check
 * collects the problems and carries on.
 */
#include "agent/read_config.h"

#include "agent/config_checks.h"
#include "base/flags.h"
#include "base/log.h"

namespace qm {

// An empty token gives no warning, because readConfig already treats a missing one as an error of
// its own in a normal run.
std::string shortTokenWarning(std::string_view token) {
  if (token.empty() || token.size() >= kShortestLogSecret) return "";
  return "agent token is shorter than " + std::to_string(kShortestLogSecret) +
         " characters: it guards nothing and is not hidden in the log";
}

ConfigOutcome readConfig(const std::vector<std::string>& args,
                         const std::function<const char*(const char*)>& getenv) {
  // An unset variable and one set to nothing both come out as an empty string, so the tests below
  // need only empty().
  auto env = [&](const char* name) {
    const char* v = getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  ConfigOutcome result;
  AgentConfig& config = result.config;
  std::string url = env("QUILLMERE_URL");
  std::string token = env("QUILLMERE_AGENT_TOKEN");
  std::int64_t pollSeconds = 15;
  bool check = false;
  bool once = false;
  bool listCapabilities = false;
  bool version = false;
  // Only a value that is not empty replaces the path AgentConfig starts with.
  if (std::string key = env("QUILLMERE_RELEASE_PUBLIC_KEY"); !key.empty()) config.releasePublicKeyFile = key;

  FlagSet flags("quillmere-agent");
  flags.text("url", url, "quillMere control plane URL");
  // The starting value here is the token from the environment, so showing the default would print
  // the secret in the usage text.
  flags.text("token", token,
             "quillMere agent token (visible to other local users in the process list; prefer "
             "QUILLMERE_AGENT_TOKEN)",
             /*showDefault=*/false);
  flags.boolean("once", once, "poll once then exit");
  flags.integer("poll-seconds", pollSeconds, "poll interval in seconds");
  flags.boolean("check", check, "report the configuration, the control plane and the host programs, then exit");
  flags.boolean("list-capabilities", listCapabilities, "print the capability names, one per line, then exit");
  flags.boolean("version", version, "print the version, then exit");

  Result<FlagSet::Outcome> parsed = flags.parse(args);
  if (!parsed) {
    result.exitCode = 2;
    result.stderrText = parsed.error().message() + "\n" + flags.usage();
    return result;
  }
  if (*parsed == FlagSet::Outcome::Help) {
    result.exitCode = 0;
    result.stdoutText = flags.usage();
    return result;
  }
  // The agent has no subcommands: "quillmere-agent check" must not run the
  // loop as if nothing had been said.
  if (!flags.rest().empty()) {
    result.exitCode = 2;
    result.stderrText = "unexpected argument: " + flags.rest().front() + " (the agent takes flags only)\n" +
                        flags.usage();
    return result;
  }
  // These need no control plane: questions about this binary, asked by an
  // operator or by the package's scripts.
  if (version) {
    result.exitCode = 0;
    result.stdoutText = "quillmere-agent " + std::string(kAgentVersion) + "\n";
    return result;
  }
  if (listCapabilities) {
    result.listCapabilities = true;
    return result;
  }
  if (check) {
    // A value that differs from its variable was given by the flag; an equal
    // one reads the same whichever gave it.
    auto from = [&](const std::string& value, const char* flag, const char* variable) -> std::string {
      if (value.empty()) return "";
      return value == env(variable) ? std::string("environment ") + variable : std::string("flag -") + flag;
    };
    result.check = true;
    result.urlFrom = from(url, "url", "QUILLMERE_URL");
    result.tokenFrom = from(token, "token", "QUILLMERE_AGENT_TOKEN");
    result.releaseKeyFrom =
        env("QUILLMERE_RELEASE_PUBLIC_KEY").empty() ? "default" : "environment QUILLMERE_RELEASE_PUBLIC_KEY";
  } else if (url.empty() || token.empty()) {
    result.exitCode = 1;
    result.logLine = "QUILLMERE_URL and QUILLMERE_AGENT_TOKEN are required";
    return result;
  }
  // Each is a configuration error (status 1, kept for those alone); -check
  // reports them instead.
  std::vector<std::string> problems;
  // An empty URL gets this far only under -check, where an empty urlFrom already says that it is
  // not set.
  if (Result<UrlFacts> facts = checkControlPlaneUrl(url); !facts && !url.empty()) {
    problems.push_back(facts.error().message());
  }
  if (Status poll = checkPollSeconds(pollSeconds); !poll) problems.push_back(poll.error().message());
  if (Result<bool> on = parseSelfUpdateSetting(env("QUILLMERE_SELF_UPDATE")); on) {
    config.selfUpdate = *on;
  } else {
    problems.push_back(on.error().message());
  }
  // Only -check passes on the whole list; a normal run logs its first entry, in the order URL,
  // poll interval, self-update.
  if (check) {
    result.problems = std::move(problems);
  } else if (!problems.empty()) {
    result.exitCode = 1;
    result.logLine = problems.front();
    return result;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  config.baseUrl = url;
  config.token = token;
  config.pollInterval = std::chrono::seconds(pollSeconds);
  config.once = once;
  // Also set under -check, even with problems listed, so a caller must look at check before it
  // takes run as leave to start the loop.
  result.run = true;
  return result;
}

}  // namespace qm
