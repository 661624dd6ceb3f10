/*
 * Checks how errors gather context on the way up. Here QM_TRY_CTX unwraps a success, and on
 * failure returns early with its own text put before the message and the inner error kept as the
 * cause.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

Result<int> parsePositive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  int x = QM_TRY_CTX(parsePositive(v), "read value");
  return x * 2;
}

Status chain(int v) {
  QM_TRY_CTX(doubled(v), "create document root");
  return {};
}

TEST(Error, WrappingReadsAsPrefixAndKeepsCause) {
  Status s = chain(-1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "create document root: read value: not positive");
  ASSERT_NE(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().cause()->message(), "read value: not positive");
  // The value -1 fails in parsePositive and is wrapped twice, so the chain is three errors long.
  ASSERT_NE(s.error().cause()->cause(), nullptr);
  EXPECT_EQ(s.error().cause()->cause()->message(), "not positive");
  EXPECT_EQ(*doubled(4), 8);
}

TEST(Error, WrapWithOutputPutsOutputOnItsOwnLine) {
  Error e = Error::wrapWithOutput("restart deployed app service", Error("exit status 1"), "unit failed");
  EXPECT_EQ(e.message(), "restart deployed app service: exit status 1\nunit failed");
}

}  // namespace
}  // namespace qm
