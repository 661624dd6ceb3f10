// The security tool table: canonical names, probes, packages, first
// configuration, and the status report's sections.
#include <gtest/gtest.h>

#include "maintenance/security_tools.h"

namespace qm {
namespace {

// Flattens a command and its time limit into one string, such as "ufw status @20", so that a whole
// table row can be compared at once and a changed limit fails the test too.
std::vector<std::string> lines(const std::vector<ToolCommand>& commands) {
  std::vector<std::string> out;
  for (const ToolCommand& c : commands) out.push_back(c.commandLine() + " @" + std::to_string(c.limit.count()));
  return out;
}

// Matching ignores case and outer whitespace, and a hyphen in unattended-upgrades becomes an
// underscore. The later table lookups use this canonical form.
TEST(NormalizeSecurityTool, CanonicalNames) {
  struct Case {
    std::string sent;
    std::string canonical;
  } cases[] = {
      {"ufw", "ufw"},
      {"  Fail2Ban \n", "fail2ban"},
      {"UNATTENDED-UPGRADES", "unattended_upgrades"},
      {"unattended_upgrades", "unattended_upgrades"},
      {"Wazuh", "wazuh"},
      {"aide", "aide"},
      {"lynis", "lynis"},
      {"auditd", "auditd"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = normalizeSecurityTool(c.sent);
    ASSERT_TRUE(r) << c.sent;
    EXPECT_EQ(*r, c.canonical);
  }
}

// The match is on the whole name, so "fail2ban-client" and "wazuh-agent" are refused even though
// they contain a known tool.
TEST(NormalizeSecurityTool, UnknownNamedAsSent) {
  for (std::string sent : {" clamav ", "", "ufw; rm -rf /", "fail2ban-client", "UFW\tx", "wazuh-agent"}) {
    Result<std::string> r = normalizeSecurityTool(sent);
    ASSERT_FALSE(r) << sent;
    // The error repeats the name untrimmed: " clamav " keeps both of its spaces, and an empty name
    // leaves the message ending after the colon.
    EXPECT_EQ(r.error().message(), "unsupported security tool: " + sent);
  }
}

TEST(SecurityToolTable, Probes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(lines(securityToolProbes("ufw", true)), V{"ufw status @20"});
  EXPECT_EQ(lines(securityToolProbes("aide", true)), V{"aide --version @20"});
  EXPECT_EQ(lines(securityToolProbes("lynis", true)), V{"lynis show version @20"});
  EXPECT_EQ(lines(securityToolProbes("wazuh", true)), V{"systemctl is-active wazuh-agent @20"});
  // Lists of two or more entries stand in parentheses because the preprocessor would otherwise
  // split the macro's arguments at the comma inside the braces.
  EXPECT_EQ(lines(securityToolProbes("auditd", true)), (V{"systemctl is-active auditd @20", "auditctl -s @20"}));
  EXPECT_EQ(lines(securityToolProbes("fail2ban", false)),
            (V{"systemctl is-active fail2ban @20", "fail2ban-client status @20"}));
  // The flag changes the probe for this tool: true asks dpkg about the package, false asks systemd
  // about the dnf-automatic timer.
  EXPECT_EQ(lines(securityToolProbes("unattended_upgrades", true)), V{"dpkg -s unattended-upgrades @20"});
  EXPECT_EQ(lines(securityToolProbes("unattended_upgrades", false)),
            V{"systemctl is-active dnf-automatic.timer @20"});
}

TEST(SecurityToolTable, Packages) {
  using V = std::vector<std::string>;
  EXPECT_EQ(securityToolPackages("ufw"), V{"ufw"});
  EXPECT_EQ(securityToolPackages("aide"), V{"aide"});
  EXPECT_EQ(securityToolPackages("lynis"), V{"lynis"});
  EXPECT_EQ(securityToolPackages("auditd"), (V{"auditd", "audispd-plugins"}));
  EXPECT_EQ(securityToolPackages("fail2ban"), V{"fail2ban"});
  // The package is spelled with a hyphen although the canonical tool name has an underscore, so
  // the one cannot be passed for the other.
  EXPECT_EQ(securityToolPackages("unattended_upgrades"), V{"unattended-upgrades"});
  // An empty list means there is nothing to install by package name; the install capability
  // refuses this tool with its own message, tested below.
  EXPECT_EQ(securityToolPackages("wazuh"), V{});
}

TEST(SecurityToolTable, FirstConfiguration) {
  using V = std::vector<std::string>;
  // Order matters here: the allow rules come before the firewall is enabled, so that enabling it
  // does not cut off SSH or the web ports.
  EXPECT_EQ(lines(securityToolSetup("ufw", true, true)),
            (V{"ufw allow OpenSSH @30", "ufw allow 80/tcp @30", "ufw allow 443/tcp @30", "ufw --force enable @30"}));
  // aideinit is run only when the last flag is true; with false the setup list is empty. Its limit
  // is 120 where the other setup commands have 30.
  EXPECT_EQ(lines(securityToolSetup("aide", true, true)), V{"aideinit @120"});
  EXPECT_EQ(lines(securityToolSetup("aide", true, false)), V{});
  EXPECT_EQ(lines(securityToolSetup("auditd", true, false)), V{"systemctl enable --now auditd @30"});
  EXPECT_EQ(lines(securityToolSetup("fail2ban", true, false)), V{"systemctl enable --now fail2ban @30"});
  // The middle flag selects the variant as in the probes: true needs no setup command, false
  // enables the dnf-automatic timer.
  EXPECT_EQ(lines(securityToolSetup("unattended_upgrades", true, false)), V{});
  EXPECT_EQ(lines(securityToolSetup("unattended_upgrades", false, false)),
            V{"systemctl enable --now dnf-automatic.timer @30"});
  EXPECT_EQ(lines(securityToolSetup("lynis", true, true)), V{});
}

TEST(SecurityStatusReport, Sections) {
  const ToolCommand active{.program = "systemctl", .args = {"is-active", "fail2ban"}};
  const ToolCommand client{.program = "fail2ban-client", .args = {"status"}};
  // An empty optional stands for a program that was not there to run, which gives a one-line
  // section without any output.
  EXPECT_EQ(probeSection(client, std::nullopt), "fail2ban-client status: not installed");
  EXPECT_EQ(probeSection(active, RunOutput{.output = "active"}), "systemctl is-active fail2ban:\nactive");
  // A failed probe keeps its output: the error goes on the heading line and "inactive" below it,
  // because is-active exits with 3 while still printing a useful answer.
  EXPECT_EQ(probeSection(active, RunOutput{.output = "inactive", .error = Error("systemctl is-active fail2ban "
                                                                               "failed: exit status 3")}),
            "systemctl is-active fail2ban: systemctl is-active fail2ban failed: exit status 3\ninactive");
  // Sections are joined by blank lines, with none at the end, so a report without sections is just
  // the tool line.
  EXPECT_EQ(statusReport("fail2ban", {"a:\nb", "c: not installed"}), "tool=fail2ban\n\na:\nb\n\nc: not installed");
  EXPECT_EQ(statusReport("lynis", {}), "tool=lynis");
}

TEST(SecurityToolInstall, WazuhRefusedAndUnknownTools) {
  CapabilityPayload payload;
  // The leading space and capitals show that the name is normalized before the refusal is chosen;
  // otherwise this would be an unsupported tool.
  payload.type = " WAZUH";
  Result<std::string> r = capabilitySecurityToolInstall(payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Wazuh agent requires a manager address and enrollment key; configure Wazuh connection before "
            "automated install");
  payload.type = "nmap";
  // Install and status have the same signature, so one loop checks that both refuse an unknown
  // name with the same message.
  for (auto handler : {capabilitySecurityToolInstall, capabilitySecurityToolStatus}) {
    r = handler(payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unsupported security tool: nmap");
  }
  // An empty package list is refused for its own reason, before the lack of a package manager
  // could matter.
  EXPECT_FALSE(installPackages({}));
  EXPECT_EQ(installPackages({}).error().message(), "no packages requested");
}

}  // namespace
}  // namespace qm
