/*
 * Answers whether a command text may run. validateCommand sends capability commands through their
 * parser, and looks up everything else in a fixed list before testing it for forbidden fragments.
 * The two tests are stacked: a plain text must be in the list and also hold no forbidden fragment.
 * checkDangerousPatterns can be called alone, and then says nothing about the list. Both report a
 * refusal as an error that carries the reason.
 */
#include "core/command_policy.h"

#include <set>
#include <string>

#include "base/text.h"
#include "core/capability_command.h"

namespace qm {
namespace {

// Built once on first use and then shared. The std::less<> comparator lets a string_view be looked
// up without making a string. Rows with pipes or || are whole shell texts: such a row admits the
// full text as one unit, not its parts.
const std::set<std::string, std::less<>>& localAllowlist() {
  static const std::set<std::string, std::less<>> rows = {
      "uptime",
      "free -m",
      "df -h",
      "df -i",
      "quillmere-agent self-update",
      "test -f /var/run/reboot-required && cat /var/run/reboot-required || true",
      "systemctl is-active nginx",
      "systemctl status nginx --no-pager",
      "nginx -t",
      "journalctl -u nginx -n 100 --no-pager",
      "systemctl is-active apache2",
      "systemctl status apache2 --no-pager",
      "apachectl configtest",
      "journalctl -u apache2 -n 100 --no-pager",
      "systemctl list-units --type=service --all | grep php | grep fpm",
      "systemctl is-active mysql || systemctl is-active mariadb",
      "systemctl status mysql --no-pager || systemctl status mariadb --no-pager",
      "journalctl -u mysql -n 100 --no-pager || journalctl -u mariadb -n 100 --no-pager",
      "systemctl is-active mariadb",
      "systemctl status mariadb --no-pager",
      "journalctl -u mariadb -n 100 --no-pager",
      "systemctl is-active redis-server || systemctl is-active redis",
      "systemctl status redis-server --no-pager || systemctl status redis --no-pager",
      "systemctl is-active postgresql",
      "systemctl status postgresql --no-pager",
      "systemctl is-active postfix",
      "systemctl status postfix --no-pager",
      "systemctl is-active dovecot",
      "systemctl status dovecot --no-pager",
      "systemctl is-active rspamd",
      "systemctl status rspamd --no-pager",
      "systemctl is-active clamav-daemon",
      "systemctl status clamav-daemon --no-pager",
      "systemctl is-active clamd@scan",
      "systemctl status clamd@scan --no-pager",
      "systemctl is-active clamav-daemon || systemctl is-active clamd@scan",
      "systemctl status clamav-daemon --no-pager || systemctl status clamd@scan --no-pager",
      "systemctl is-active clamav-freshclam || systemctl is-active freshclam",
      "systemctl status clamav-freshclam --no-pager || systemctl status freshclam --no-pager",
      "postqueue -p",
      "test -w /var/www/quillmere && echo writable",
      "test -w /var/backups/quillmere && echo writable",
      "test -d /var/backups/quillmere/imports && echo imports-ready",
      "systemctl is-active docker",
      "systemctl status docker --no-pager",
      "grep \"Failed password\" /var/log/auth.log | tail -n 50",
      "last -n 20",
      "ss -tulpn",
      "ufw status",
      "systemctl is-active fail2ban",
      "fail2ban-client status",
      "certbot certificates",
      "systemctl list-timers --all | grep certbot || true",
      "journalctl -p err -n 100 --no-pager",
  };
  return rows;
}

// Searched in this order; a guard over what the allowlist may ever hold.
constexpr std::string_view kDangerousPatterns[] = {
    "rm -rf /", "mkfs",          " shutdown", " reboot",         " passwd",         "userdel",
    "iptables -F", "ufw reset", "| bash",    "chmod -R 777 /", "chown -R root /",
};

}  // namespace

Status validateCommand(std::string_view command) {
  if (command.starts_with(kCapabilityPrefix)) {
    // The parsed command is thrown away: only the verdict counts here, and whether a handler
    // exists for the name is not checked.
    QM_TRY(parseCapabilityCommand(command));
    return {};
  }
  // The smallest difference refuses the text: "free -m" passes, while "free -g" or "free -m" with
  // a trailing space does not.
  if (!localAllowlist().contains(command)) {
    return fail("command is not in local allowlist: " + std::string(command));
  }
  return checkDangerousPatterns(command);
}

Status checkDangerousPatterns(std::string_view command) {
  std::string lowered = toLower(command);
  for (std::string_view pattern : kDangerousPatterns) {
    // The patterns are lowered as well, since "iptables -F" with its capital could not match
    // lowered text. Leading spaces matter: " reboot" does not hit the allowlisted
    // "/var/run/reboot-required", where a slash comes before the word.
    if (contains(lowered, toLower(pattern))) {
      return fail("blocked dangerous command pattern: " + std::string(pattern));
    }
  }
  return {};
}

}  // namespace qm
