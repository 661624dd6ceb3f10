/*
 * Swaps the account named in a DEFINER clause for CURRENT_USER in a single pass over the dump.
 * feed hands characters to step, which sends them to clause while a clause is open and otherwise
 * follows the lexer state, with code reading plain SQL. Text outside a clause is written the
 * moment it is read; clause text waits in held_ until complete drops it or abandon replays it. The
 * state lives in members, so a token may be split between two feed calls, and finish must come
 * last to release a clause still held.
 */
#include "cpanel/definer_rewrite.h"

#include <array>

#include "base/text.h"

namespace qm {
namespace {

// An account name is at most 80 characters and a host 255, both maybe quoted
// with every character escaped: anything longer is no account.
constexpr std::size_t kMaxClause = 1024;
// Longer than any keyword that comes before a DEFINER clause.
constexpr std::size_t kMaxWord = 16;
// Starts with the equals sign because the one in the dump is part of held_ and is dropped together
// with the account.
constexpr std::string_view kCurrentUser = "=CURRENT_USER";
// CREATE [OR REPLACE] [ALGORITHM = ...] DEFINER, ALTER [ALGORITHM = ...] DEFINER.
constexpr std::array<std::string_view, 6> kBeforeDefiner = {"CREATE", "REPLACE", "ALTER",
                                                            "UNDEFINED", "MERGE", "TEMPTABLE"};

// Bytes from 0x80 up count as word characters, so a UTF-8 name stays one word and a DEFINER glued
// to such a letter is not taken for the keyword.
bool isWordChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '$' ||
         u >= 0x80;
}

// An unquoted user or host: cpuser, localhost, 127.0.0.1, %.
bool isBareAccountChar(char c) { return isWordChar(c) || c == '.' || c == '%' || c == '-'; }

bool isQuote(char c) { return c == '\'' || c == '"' || c == '`'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void DefinerRewriter::feed(std::string_view in, std::string& out) {
  std::size_t i = 0;
  while (i < in.size()) {
    // Data rows are mostly string literals: copy them in runs.
    if ((lex_ == Lex::Single || lex_ == Lex::Double) && !escaped_) {
      const char close = lex_ == Lex::Single ? '\'' : '"';
      const char stops[] = {close, '\\', '\0'};
      std::size_t end = in.find_first_of(std::string_view(stops, 2), i);
      if (end == std::string_view::npos) end = in.size();
      out.append(in.substr(i, end - i));
      i = end;
      if (i == in.size()) break;
    }
    step(in[i++], out);
  }
}

// Only a clause can be pending here, since words and marks are written as they are read. A dump
// that ends in DEFINER=joe@localhost, with no character after it, keeps that account.
void DefinerRewriter::finish(std::string& out) {
  if (clause_ != Clause::None) abandon(out);
}

void DefinerRewriter::step(char c, std::string& out) {
  if (clause_ != Clause::None) {
    clause(c, out);
    return;
  }
  switch (lex_) {
    case Lex::Code:
      code(c, out);
      return;
    case Lex::Single:
    case Lex::Double:
      out += c;
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == (lex_ == Lex::Single ? '\'' : '"')) {
        lex_ = Lex::Code;
      }
      return;
    case Lex::Backtick:
      out += c;
      if (c == '`') lex_ = Lex::Code;
      return;
    case Lex::LineComment:
      out += c;
      if (c == '\n') lex_ = Lex::Code;
      return;
    case Lex::BlockComment:
      out += c;
      if (starInComment_ && c == '/') lex_ = Lex::Code;
      starInComment_ = c == '*';
      return;
  }
}

void DefinerRewriter::code(char c, std::string& out) {
  // The mark of the character before decides what this one means.
  switch (mark_) {
    case Mark::None:
      break;
    case Mark::Slash:
      mark_ = Mark::None;
      if (c == '*') {
        mark_ = Mark::SlashStar;
        out += c;
        return;
      }
      lastWord_.clear();
      break;
    case Mark::SlashStar:
    case Mark::SlashStarM:
      out += c;
      if (c == '!') {
        mark_ = Mark::VersionDigits;
        inVersionComment_ = true;
      } else if (c == 'M' && mark_ == Mark::SlashStar) {
        // MariaDB's "/*M!": read as code by MariaDB only, which is the server here.
        mark_ = Mark::SlashStarM;
      } else {
        mark_ = Mark::None;
        lex_ = Lex::BlockComment;
        starInComment_ = c == '*';
      }
      return;
    case Mark::VersionDigits:
      // The version number is copied without becoming a word, so lastWord_ survives it: when
      // ALGORITHM=UNDEFINED closes one version comment and the next opens with 50013, the word
      // before DEFINER is still UNDEFINED.
      if (c >= '0' && c <= '9') {
        out += c;
        return;
      }
      mark_ = Mark::None;
      break;
    case Mark::Star:
      mark_ = Mark::None;
      if (c == '/') {
        // The end of a version comment is no token of its own.
        inVersionComment_ = false;
        out += c;
        return;
      }
      lastWord_.clear();
      break;
    case Mark::Dash:
      mark_ = Mark::None;
      if (c == '-') {
        mark_ = Mark::DashDash;
        out += c;
        return;
      }
      lastWord_.clear();
      break;
    case Mark::DashDash:
      mark_ = Mark::None;
      if (static_cast<unsigned char>(c) <= ' ') {
        out += c;
        if (c != '\n') lex_ = Lex::LineComment;
        return;
      }
      lastWord_.clear();
      break;
  }

  if (isWordChar(c)) {
    out += c;
    // Past 16 characters a word is only flagged, not stored, which bounds memory; the flag keeps
    // its cut-off start from matching a keyword.
    if (word_.size() < kMaxWord) {
      word_ += upper(c);
    } else {
      longWord_ = true;
    }
    return;
  }
  // A word ends at the first character that cannot belong to it. If that word opened a clause, c
  // is already the clause's first character, such as the equals sign after DEFINER, and must not
  // be written here.
  if (!word_.empty() || longWord_) {
    endWord();
    if (clause_ != Clause::None) {
      clause(c, out);
      return;
    }
  }
  out += c;
  // Whitespace leaves lastWord_ alone, so CREATE and DEFINER may stand on different lines; a quote
  // or other punctuation clears it below.
  if (isAsciiSpace(static_cast<unsigned char>(c))) return;
  switch (c) {
    case '\'':
      lex_ = Lex::Single;
      break;
    case '"':
      lex_ = Lex::Double;
      break;
    case '`':
      lex_ = Lex::Backtick;
      break;
    case '#':
      lex_ = Lex::LineComment;
      return;
    case '/':
      mark_ = Mark::Slash;
      return;
    case '-':
      mark_ = Mark::Dash;
      return;
    case '*':
      if (inVersionComment_) {
        mark_ = Mark::Star;
        return;
      }
      break;
    default:
      break;
  }
  lastWord_.clear();
}

// DEFINER itself is in the output by now, so only what follows it is held. SQL SECURITY DEFINER
// opens no clause, because SECURITY is not in kBeforeDefiner.
void DefinerRewriter::endWord() {
  const bool definer = !longWord_ && word_ == "DEFINER";
  bool clauseHere = false;
  for (std::string_view before : kBeforeDefiner) clauseHere = clauseHere || lastWord_ == before;
  if (definer && clauseHere && !replaying_) {
    clause_ = Clause::AfterDefiner;
    held_.clear();
  }
  lastWord_ = longWord_ ? std::string() : word_;
  word_.clear();
  longWord_ = false;
}

void DefinerRewriter::clause(char c, std::string& out) {
  // c is held before it is judged, so abandon can replay it with the rest; complete takes it as an
  // argument because it drops held_.
  held_ += c;
  if (held_.size() > kMaxClause) {
    abandon(out);
    return;
  }
  const bool space = isAsciiSpace(static_cast<unsigned char>(c));
  switch (clause_) {
    case Clause::None:
      return;
    case Clause::AfterDefiner:
      if (c == '=') {
        clause_ = Clause::AfterEquals;
      } else if (!space) {
        abandon(out);
      }
      return;
    case Clause::AfterEquals:
      if (isQuote(c)) {
        quote_ = c;
        clause_ = Clause::UserQuoted;
      } else if (isBareAccountChar(c)) {
        clause_ = Clause::UserBare;
      } else if (!space) {
        abandon(out);
      }
      return;
    case Clause::UserQuoted:
    case Clause::HostQuoted:
      // Inside backticks a backslash is an ordinary character; in the other quotes it shields the
      // next one, so an escaped quote does not end the name.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\' && quote_ != '`') {
        escaped_ = true;
      } else if (c == quote_) {
        clause_ = clause_ == Clause::UserQuoted ? Clause::UserQuoteEnd : Clause::HostQuoteEnd;
      }
      return;
    case Clause::UserQuoteEnd:
    case Clause::HostQuoteEnd:
      if (c == quote_) {
        // A doubled quote inside the name.
        clause_ = clause_ == Clause::UserQuoteEnd ? Clause::UserQuoted : Clause::HostQuoted;
      } else if (clause_ == Clause::UserQuoteEnd && c == '@') {
        clause_ = Clause::AfterAt;
      } else {
        complete(c, out);
      }
      return;
    // DEFINER=CURRENT_USER() reads as a bare user ended by the bracket, and comes out as it went
    // in.
    case Clause::UserBare:
      if (c == '@') {
        clause_ = Clause::AfterAt;
      } else if (!isBareAccountChar(c)) {
        complete(c, out);
      }
      return;
    case Clause::AfterAt:
      if (isQuote(c)) {
        quote_ = c;
        clause_ = Clause::HostQuoted;
      } else if (isBareAccountChar(c)) {
        clause_ = Clause::HostBare;
      } else {
        abandon(out);
      }
      return;
    case Clause::HostBare:
      if (!isBareAccountChar(c)) complete(c, out);
      return;
  }
}

// c is the first character after the account: it is read again as SQL.
void DefinerRewriter::complete(char c, std::string& out) {
  clause_ = Clause::None;
  held_.clear();
  // With DEFINER=`joe`@`localhost` VIEW the output becomes DEFINER=CURRENT_USER VIEW: the space
  // after the host ends the account and is written by step.
  out += kCurrentUser;
  lastWord_.clear();
  step(c, out);
}

// Not a clause after all: what was held back is read again, unchanged.
void DefinerRewriter::abandon(std::string& out) {
  clause_ = Clause::None;
  escaped_ = false;
  std::string held = std::move(held_);
  held_.clear();
  // While this is set endWord opens no clause, so the replay cannot hold back the same text again.
  replaying_ = true;
  for (char c : held) step(c, out);
  replaying_ = false;
}

std::string rewriteDefiners(std::string_view dump) {
  DefinerRewriter rewriter;
  std::string out;
  rewriter.feed(dump, out);
  rewriter.finish(out);
  return out;
}

}  // namespace qm
