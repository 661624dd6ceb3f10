// The DEFINER clauses of a MySQL dump, rewritten to CURRENT_USER as the dump
// streams to the client. cPanel's dumps name the cPanel account as the
// definer of their views, triggers, routines and events; the limited load
// account may not create an object for another account, so such a dump would
// stop part-way. Rewritten, the load account is the definer.
//
// The rewrite follows the SQL text as the server reads it: quoted strings,
// quoted identifiers and comments are left alone, version comments
// ("/*!50013 ... */") are read as code, and only a DEFINER that follows
// CREATE, OR REPLACE, ALTER or an ALGORITHM value is a clause. Memory stays
// bounded whatever the dump's size or line length: at most one clause is
// held back, and a clause longer than any account name can be passes
// unchanged (the server then refuses it).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

class DefinerRewriter {
 public:
  // Appends the rewritten text of the next piece of the dump to out.
  void feed(std::string_view in, std::string& out);
  // The end of the dump: a clause still held back goes out unchanged.
  void finish(std::string& out);

 private:
  enum class Lex { Code, Single, Double, Backtick, LineComment, BlockComment };
  // Marks read one character ahead in code: "/*!", "/*M!", "*/", "-- ".
  enum class Mark { None, Slash, SlashStar, SlashStarM, VersionDigits, Star, Dash, DashDash };
  // Where a DEFINER clause is read: "= user@host" after the word.
  enum class Clause {
    None, AfterDefiner, AfterEquals, UserQuoted, UserQuoteEnd, UserBare, AfterAt, HostQuoted, HostQuoteEnd, HostBare
  };

  void step(char c, std::string& out);
  void code(char c, std::string& out);
  void clause(char c, std::string& out);
  void endWord();
  void complete(char c, std::string& out);
  void abandon(std::string& out);

  Lex lex_ = Lex::Code;
  Mark mark_ = Mark::None;
  Clause clause_ = Clause::None;
  bool escaped_ = false;       // the last character in a string was a backslash
  bool starInComment_ = false;  // the last character in a block comment was '*'
  bool inVersionComment_ = false;
  bool replaying_ = false;     // an abandoned clause's text, read again as plain SQL
  char quote_ = 0;             // the quote of the clause's user or host part
  std::string word_;           // the word being read, upper-cased, cut at a bound
  bool longWord_ = false;
  std::string lastWord_;       // the word before this one, "" after anything else
  std::string held_;           // the clause after its DEFINER word, not yet written
};

// The whole text at once, for tests and small inputs.
std::string rewriteDefiners(std::string_view dump);

}  // namespace qm
