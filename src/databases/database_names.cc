/*
 * Checks names and turns names and text into SQL tokens for the two kinds of database server. A
 * name goes through normalizeDBIdentifier before the reserved-name tests, because those compare
 * exact lower-case text. The quoting functions share doubled, which writes a listed character
 * twice, and they do not check their input.
 */
#include "databases/database_names.h"

#include <array>

#include "base/text.h"

namespace qm {
namespace {

bool isIdentifierChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

std::string doubled(std::string_view text, std::string_view chars) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    out += c;
    if (chars.find(c) != std::string_view::npos) out += c;
  }
  return out;
}

}  // namespace

Result<std::string> normalizeDBIdentifier(std::string_view text) {
  std::string id = toLower(trimSpace(text));
  bool valid = !id.empty() && id.size() <= 48;
  for (char c : id) valid = valid && isIdentifierChar(c);
  if (!valid) return fail("invalid database identifier: " + std::string(text));
  return id;
}

bool isReservedDatabaseName(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kReserved = {
      "mysql", "information_schema", "performance_schema", "sys", "postgres", "template0", "template1"};
  for (std::string_view r : kReserved) {
    if (name == r) return true;
  }
  return false;
}

// Shop--One.de gives shop_one_de. An underscore already in the text is copied and ends the run, so
// a-_-b gives a___b.
std::string identifierCharacters(std::string_view text) {
  std::string out;
  bool inRun = false;
  for (char c : toLower(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  std::size_t begin = out.find_first_not_of('_');
  if (begin == std::string::npos) return "";
  return out.substr(begin, out.find_last_not_of('_') - begin + 1);
}

bool isReservedDatabaseUser(std::string_view name) {
  // MariaDB's socket-authenticated administrators, PostgreSQL's superuser,
  // and the agent's own accounts ("qm__", which no derived name begins with).
  return name == "root" || name == "mysql" || name == "postgres" || name.starts_with("qm__");
}

std::string mysqlIdentifier(std::string_view name) { return "`" + doubled(name, "`") + "`"; }

std::string mysqlString(std::string_view text) { return "'" + doubled(text, "'\\") + "'"; }

// shop_db comes out as shop\_db within the backticks; the backslash stays single because
// mysqlIdentifier doubles backticks alone.
std::string mysqlGrantTarget(std::string_view database) {
  std::string escaped;
  for (char c : database) {
    if (c == '_' || c == '%') escaped += '\\';
    escaped += c;
  }
  return mysqlIdentifier(escaped) + ".*";
}

std::string pgIdentifier(std::string_view name) { return "\"" + doubled(name, "\"") + "\""; }

std::string pgString(std::string_view text) {
  if (text.find('\\') != std::string_view::npos) return "E'" + doubled(text, "'\\") + "'";
  return "'" + doubled(text, "'") + "'";
}

std::string dollarQuoteTag(std::string_view body) {
  std::string tag = "$qm$";
  // The search covers the entire body, so nothing in it can close the quote early: a body with
  // $qm$ in it gets $qm_1$. The loop ends because a finite body can hold only finitely many tags.
  for (int n = 1; body.find(tag) != std::string_view::npos; ++n) tag = "$qm_" + std::to_string(n) + "$";
  return tag;
}

}  // namespace qm
