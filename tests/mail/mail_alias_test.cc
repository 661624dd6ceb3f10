/*
 * Checks the parsing of alias destinations and the refusals of mailAliasUpdate and
 * mailAliasDelete. A parsed list is split on blanks, commas and semicolons, lower-cased and freed
 * of duplicates, keeping first-seen order. The update and delete calls get bad payloads, and the
 * test then confirms that nothing was created on disk.
 */
#include "mail/mail_alias.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace qm {
namespace {

using List = std::vector<std::string>;

// Joins user1 to userN with glue between the addresses and none at the end, to build lists right
// at and just over the limit of ten.
std::string numbered(int count, std::string_view glue) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    if (i > 1) text += glue;
    text += "user" + std::to_string(i) + "@example.com";
  }
  return text;
}

TEST(MailAlias, ParsesDestinations) {
  struct Case {
    std::string text;
    List want;
  };
  const Case cases[] = {
      {"Anna@Example.com; bob@example.org,anna@example.com", {"anna@example.com", "bob@example.org"}},
      {"  a@example.com\n\tb@example.com ,; c@example.co.uk  ", {"a@example.com", "b@example.com", "c@example.co.uk"}},
      {numbered(10, " "), {}},
      {numbered(10, ",") + ",USER3@example.com", {}},
  };
  for (const Case& c : cases) {
    auto got = parseAliasDestinations(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    // An empty want stands for the ten numbered addresses. One of those inputs has an eleventh
    // entry, USER3, which equals user3 once lower-cased, so it still passes: the limit applies to
    // distinct addresses.
    if (c.want.empty()) {
      EXPECT_EQ(got->size(), 10u) << c.text;
      EXPECT_EQ(got->front(), "user1@example.com");
    } else {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(MailAlias, RefusesDestinations) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Addresses appear in the messages lower-cased, as "Anna@Example" shows. A "|" does not
  // separate, so the whole text around it is reported as one bad address.
  const Case cases[] = {
      {"", "at least one alias destination is required"},
      {" ,;\n\t ", "at least one alias destination is required"},
      {numbered(11, ";"), "aliases can forward to at most 10 destinations"},
      {"a@example.com Anna@Example", "invalid alias destination: anna@example"},
      // A bad address is reported even when the list is also too long.
      {numbered(11, " ") + " anna@example", "invalid alias destination: anna@example"},
      {"@example.com", "invalid alias destination: @example.com"},
      {"a@example.com|b@example.com", "invalid alias destination: a@example.com|b@example.com"},
  };
  for (const Case& c : cases) {
    auto got = parseAliasDestinations(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().message(), c.error) << c.text;
  }
}

TEST(MailAlias, InvalidInputTouchesNoFile) {
  test::TempDir tmp;
  // The maps directory is only named here, not created, so its absence at the end shows that even
  // the directory was left alone.
  MailMapFiles files{.dir = (tmp.path() / "maps").string()};
  struct Case {
    std::string mailbox, value, error;
  };
  const Case cases[] = {
      {"@example.com", "a@example.com", "invalid mailbox"},
      {"sales", "a@example.com", "invalid mailbox"},
      {"sales@example.com", " ; ", "at least one alias destination is required"},
      {"sales@example.com", "x@y", "invalid alias destination: x@y"},
  };
  for (const Case& c : cases) {
    CapabilityPayload payload;
    payload.mailbox = c.mailbox;
    payload.value = c.value;
    auto got = mailAliasUpdate(payload, files);
    ASSERT_FALSE(got.has_value()) << c.mailbox;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // Deleting needs no value, so the mailbox is the one thing that can be refused here.
  CapabilityPayload payload;
  payload.mailbox = "@example.com";
  auto removed = mailAliasDelete(payload, files);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message(), "invalid mailbox");
  EXPECT_FALSE(std::filesystem::exists(files.dir));
}

}  // namespace
}  // namespace qm
