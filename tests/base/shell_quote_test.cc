#include "base/shell_quote.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace qm {
namespace {

// What /bin/sh makes of a command line: the words printf gets, each
// followed by a NUL.
std::string shellOutput(const std::string& commandLine) {
  FILE* p = ::popen(commandLine.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "[failed]";
  return out;
}

TEST(ShellQuote, Apostrophe) {
  std::string quoted = shellQuote("it's");
  EXPECT_EQ(quoted, "'it'\"'\"'s'");
  EXPECT_EQ(quoted.size(), 10u);
  EXPECT_EQ(shellQuote(""), "''");
}

// Every text comes back from the shell as one word, exactly.
TEST(ShellQuote, ShellReadsTheTextBack) {
  for (const std::string& text : {
           std::string("it's"),
           std::string(""),
           std::string("/var/www/quillmere/example.com/.quillmere/deployments/r1/dist"),
           std::string("a b\tc\nd"),
           std::string("$HOME `id` $(id) \\ \" ; & | < > * ? [a] ~ # !"),
           std::string("''''"),
           std::string("'; rm -rf / #"),
           std::string("${PORT:-3000}"),
       }) {
    std::string got = shellOutput("printf '%s\\0' " + shellQuote(text));
    EXPECT_EQ(got, text + std::string(1, '\0')) << text;
  }
}

}  // namespace
}  // namespace qm
