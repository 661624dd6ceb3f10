#include "agent/read_config.h"

#include "base/flags.h"

namespace qm {

ConfigOutcome readConfig(const std::vector<std::string>& args,
                         const std::function<const char*(const char*)>& getenv) {
  auto env = [&](const char* name) {
    const char* v = getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  ConfigOutcome result;
  AgentConfig& config = result.config;
  std::string url = env("QUILLMERE_URL");
  std::string token = env("QUILLMERE_AGENT_TOKEN");
  std::int64_t pollSeconds = 15;
  bool once = false;
  if (std::string key = env("QUILLMERE_RELEASE_PUBLIC_KEY"); !key.empty()) config.releasePublicKeyFile = key;

  FlagSet flags("quillmere-agent");
  flags.text("url", url, "quillMere control plane URL");
  flags.text("token", token,
             "quillMere agent token (visible to other local users in the process list; prefer "
             "QUILLMERE_AGENT_TOKEN)",
             /*showDefault=*/false);
  flags.boolean("once", once, "poll once then exit");
  flags.integer("poll-seconds", pollSeconds, "poll interval in seconds");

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
  if (url.empty() || token.empty()) {
    result.exitCode = 1;
    result.logLine = "QUILLMERE_URL and QUILLMERE_AGENT_TOKEN are required";
    return result;
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  config.baseUrl = url;
  config.token = token;
  config.pollInterval = std::chrono::seconds(pollSeconds);
  config.once = once;
  result.run = true;
  return result;
}

}  // namespace qm
