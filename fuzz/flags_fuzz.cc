// The agent's command line: the flag parser as start-up uses it, with the
// token also in the environment. Whatever the arguments, the environment's
// token shows up in no usage, problem or log text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent/read_config.h"
#include "base/flags.h"
#include "fuzz_support.h"

namespace {

constexpr std::string_view kEnvToken = "env-token-3c9f1e";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qm::fuzz::bytes(data, size);
  // One argument per line.
  std::vector<std::string> args;
  for (std::size_t from = 0; from <= text.size();) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(from, end - from));
    from = end + 1;
  }

  auto env = [](const char* name) -> const char* {
    if (std::strcmp(name, "QUILLMERE_AGENT_TOKEN") == 0) return kEnvToken.data();
    if (std::strcmp(name, "QUILLMERE_URL") == 0) return "https://plane.example/";
    return nullptr;
  };
  qm::ConfigOutcome outcome = qm::readConfig(args, env);
  if (text.find(kEnvToken) == std::string_view::npos) {
    for (const std::string* shown : {&outcome.stdoutText, &outcome.stderrText, &outcome.logLine}) {
      FUZZ_CHECK(shown->find(kEnvToken) == std::string::npos);
    }
  }
  if (outcome.run) FUZZ_CHECK(!outcome.config.token.empty() && !outcome.config.baseUrl.ends_with('/'));

  // A flag set with every kind, parsed again as is.
  std::string name;
  std::int64_t number = 0;
  bool flag = false;
  qm::FlagSet flags("fuzz");
  flags.text("name", name, "a text");
  flags.integer("n", number, "a number");
  flags.boolean("b", flag, "a switch");
  (void)flags.parse(args);
  (void)flags.usage();
  return 0;
}
