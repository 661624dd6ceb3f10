/*
 * Pins how the account in DEFINER clauses of SQL dump text is replaced by CURRENT_USER, for a
 * whole string and for a stream fed in pieces. One table of dumps drives both tests: the first
 * checks each dump alone through rewriteDefiners, the second joins them all and compares what
 * DefinerRewriter gives for many cuts with the one-shot result. The streaming calls have a fixed
 * order, feed for each piece and then finish, all adding to the same output string. A new row in
 * the table takes part in the stream test as well.
 */
#include "cpanel/definer_rewrite.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

// One dump with its expected rewrite; the title only serves the failure trace. As an empty want
// stands for "unchanged", a row cannot say that a dump should become empty.
struct Case {
  std::string title;
  std::string dump;
  std::string want;  // empty: the dump stays as it is
};

// Rows before the blank line spell out their result, rows after it must come back unchanged. Order
// and endings matter for the joined dump: every row but the last ends in a newline, so that a line
// comment such as "# CREATE DEFINER=a@b" does not swallow the row behind it. The last row stops
// inside an open account, so a row added after it would begin within that unfinished clause.
const Case kCases[] = {
    {"a backquoted account", "CREATE DEFINER=`cpuser`@`localhost` PROCEDURE `p`()\nBEGIN\n  SELECT 1;\nEND ;;\n",
     "CREATE DEFINER=CURRENT_USER PROCEDURE `p`()\nBEGIN\n  SELECT 1;\nEND ;;\n"},
    {"a single-quoted account with host '%'", "CREATE DEFINER='x'@'%' VIEW v AS SELECT 1;\n",
     "CREATE DEFINER=CURRENT_USER VIEW v AS SELECT 1;\n"},
    {"a double-quoted account", "CREATE DEFINER=\"cpuser\"@\"localhost\" FUNCTION f() RETURNS INT RETURN 1;\n",
     "CREATE DEFINER=CURRENT_USER FUNCTION f() RETURNS INT RETURN 1;\n"},
    {"an unquoted account", "CREATE DEFINER=cpuser@localhost TRIGGER t BEFORE INSERT ON a FOR EACH ROW SET @x = 1;\n",
     "CREATE DEFINER=CURRENT_USER TRIGGER t BEFORE INSERT ON a FOR EACH ROW SET @x = 1;\n"},
    {"an unquoted address as host", "CREATE DEFINER=cpuser@127.0.0.1 VIEW v AS SELECT 1;\n",
     "CREATE DEFINER=CURRENT_USER VIEW v AS SELECT 1;\n"},
    {"an account without a host", "CREATE DEFINER=`cpuser` PROCEDURE p() SELECT 1;\n",
     "CREATE DEFINER=CURRENT_USER PROCEDURE p() SELECT 1;\n"},
    {"spaces around the equals sign and lower case",
     "create definer = `cpuser`@`localhost` view v as select 1;\n",
     "create definer=CURRENT_USER view v as select 1;\n"},
    {"a doubled quote inside the name", "CREATE DEFINER='o''brien'@'localhost' VIEW v AS SELECT 1;\n",
     "CREATE DEFINER=CURRENT_USER VIEW v AS SELECT 1;\n"},
    {"an escaped quote inside the name", "CREATE DEFINER='o\\'brien'@'localhost' VIEW v AS SELECT 1;\n",
     "CREATE DEFINER=CURRENT_USER VIEW v AS SELECT 1;\n"},
    {"after OR REPLACE", "CREATE OR REPLACE DEFINER=`a`@`b` VIEW v AS SELECT 1;\n",
     "CREATE OR REPLACE DEFINER=CURRENT_USER VIEW v AS SELECT 1;\n"},
    {"after an ALGORITHM value", "CREATE ALGORITHM=MERGE DEFINER=`a`@`b` SQL SECURITY DEFINER VIEW v AS SELECT 1;\n",
     "CREATE ALGORITHM=MERGE DEFINER=CURRENT_USER SQL SECURITY DEFINER VIEW v AS SELECT 1;\n"},
    {"in ALTER", "ALTER DEFINER=`a`@`b` EVENT e ENABLE;\n", "ALTER DEFINER=CURRENT_USER EVENT e ENABLE;\n"},
    {"a view inside version comments",
     "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=`cpuser`@`localhost` SQL SECURITY DEFINER */\n"
     "/*!50001 VIEW `v` AS select 1 AS `1` */;\n",
     "/*!50001 CREATE ALGORITHM=UNDEFINED */\n/*!50013 DEFINER=CURRENT_USER SQL SECURITY DEFINER */\n"
     "/*!50001 VIEW `v` AS select 1 AS `1` */;\n"},
    {"a trigger inside version comments",
     "/*!50003 CREATE*/ /*!50017 DEFINER=`cpuser`@`localhost`*/ /*!50003 TRIGGER up BEFORE INSERT ON items "
     "FOR EACH ROW SET NEW.name = UPPER(NEW.name) */;;\n",
     "/*!50003 CREATE*/ /*!50017 DEFINER=CURRENT_USER*/ /*!50003 TRIGGER up BEFORE INSERT ON items "
     "FOR EACH ROW SET NEW.name = UPPER(NEW.name) */;;\n"},
    {"an unquoted account at the end of a version comment",
     "/*!50106 CREATE*/ /*!50117 DEFINER=cpuser@localhost*/ /*!50106 EVENT e ON SCHEDULE EVERY 1 DAY DO SELECT 1 */;;\n",
     "/*!50106 CREATE*/ /*!50117 DEFINER=CURRENT_USER*/ /*!50106 EVENT e ON SCHEDULE EVERY 1 DAY DO SELECT 1 */;;\n"},
    {"a MariaDB version comment", "/*M!100100 CREATE DEFINER=`a`@`b` VIEW v AS SELECT 1 */;\n",
     "/*M!100100 CREATE DEFINER=CURRENT_USER VIEW v AS SELECT 1 */;\n"},
    {"CURRENT_USER() stays what it is", "CREATE DEFINER=CURRENT_USER() VIEW v AS SELECT 1;\n",
     "CREATE DEFINER=CURRENT_USER() VIEW v AS SELECT 1;\n"},
    {"a comment with a quote before a clause", "-- it's the view\n# and Joe's\nCREATE DEFINER=`a`@`b` VIEW v AS SELECT 1;\n",
     "-- it's the view\n# and Joe's\nCREATE DEFINER=CURRENT_USER VIEW v AS SELECT 1;\n"},
    {"a clause after a data row holding the word",
     "INSERT INTO t VALUES ('CREATE DEFINER=`x`@`y` VIEW');\nCREATE DEFINER=`a`@`b` VIEW v AS SELECT 1;\n",
     "INSERT INTO t VALUES ('CREATE DEFINER=`x`@`y` VIEW');\nCREATE DEFINER=CURRENT_USER VIEW v AS SELECT 1;\n"},

    {"a data row that holds DEFINER= in strings",
     "INSERT INTO `posts` VALUES (1,'CREATE DEFINER=`x`@`y` VIEW v','it\\'s CREATE DEFINER=a@b',"
     "\"CREATE DEFINER='x'@'%'\");\n",
     ""},
    {"a comment that holds a clause", "-- CREATE DEFINER=`x`@`y` VIEW\n/* CREATE DEFINER=`x`@`y` */\n# CREATE DEFINER=a@b\n",
     ""},
    {"a column named definer", "UPDATE t SET definer = 'x' WHERE definer='y';\nCREATE TABLE d (`definer` TEXT);\n", ""},
    {"SQL SECURITY DEFINER alone", "CREATE VIEW v SQL SECURITY DEFINER AS SELECT 1;\n", ""},
    {"a quoted identifier named create", "SELECT `create` DEFINER=1;\n", ""},
    {"an account longer than any account", "CREATE DEFINER='" + std::string(3000, 'x') + "'@'h' VIEW v AS SELECT 1;\n",
     ""},
    {"a clause cut off by the end", "CREATE DEFINER=`a", ""},
};

TEST(DefinerRewrite, ClausesBecomeTheLoadingAccount) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(rewriteDefiners(c.dump), c.want.empty() ? c.dump : c.want);
  }
}

TEST(DefinerRewrite, TheSameWhereverTheStreamIsCut) {
  std::string dump;
  // Joined without separators, so state left over from one row, such as a quote taken as still
  // open, would spoil the rows behind it.
  for (const Case& c : kCases) dump += c.dump;
  const std::string whole = rewriteDefiners(dump);
  // Without this a rewriter that changes nothing would pass, since each cut would then agree with
  // the untouched dump.
  ASSERT_NE(whole, dump);
  // Every cut of the stream into two pieces, and byte by byte.
  for (std::size_t cut = 0; cut <= dump.size(); cut += 7) {
    // A new rewriter for each cut, because it carries state from one feed to the next. The step of
    // seven gives first pieces of 0, 7, 14 bytes and so on, so the first round feeds an empty
    // piece and then the whole dump.
    DefinerRewriter rewriter;
    std::string out;
    rewriter.feed(std::string_view(dump).substr(0, cut), out);
    rewriter.feed(std::string_view(dump).substr(cut), out);
    // The last row's open account can be judged unfinished only when the stream is known to be
    // over. finish gives that signal, so the comparison has to wait for it.
    rewriter.finish(out);
    ASSERT_EQ(out, whole) << "cut at " << cut;
  }
  DefinerRewriter bytes;
  std::string out;
  // One-byte pieces put a boundary inside every keyword, quote pair and comment mark, also where
  // no multiple of seven falls. The view covers the loop variable, which changes each round, so
  // the rewriter must keep its own copy of whatever it holds back.
  for (char c : dump) bytes.feed(std::string_view(&c, 1), out);
  bytes.finish(out);
  EXPECT_EQ(out, whole);
}

}  // namespace
}  // namespace qm
