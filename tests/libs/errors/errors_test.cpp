/*
 * Checks that wrapping an error extends its text while keeping the sentinel at its root
 * recognisable, also when the error travels through Result, Status and TARVO_TRY.
 */
#include "libs/errors/errors.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

const Error ErrNotFound = Error::Sentinel("not found");

Result<int> find(bool ok) {
  if (!ok) return Error::Wrap("find", ErrNotFound);
  return 7;
}

Status twice(bool ok) {
  // On failure the macro leaves twice early with the error from find, which is why twice(false)
  // still matches ErrNotFound; on success the 7 is dropped and the empty Status means ok.
  TARVO_TRY(find(ok));
  return {};
}

TEST(Errors, WrapReadsAsContextColonCause) {
  Error e = Error::Wrap("outer", Error::Wrap("middle", Error::New("root")));
  EXPECT_EQ(e.Text(), "outer: middle: root");
  EXPECT_EQ(e.Message(), "outer");
  EXPECT_EQ(e.Cause().Text(), "middle: root");
  EXPECT_EQ(Error().Text(), "");
  EXPECT_FALSE(Error());
}

TEST(Errors, SentinelsAreRecognisedThroughWrappingByIdentity) {
  Error e = Error::Wrap("a", Error::Wrap("b", ErrNotFound));
  EXPECT_TRUE(e.Is(ErrNotFound));
  // Same text, different identity.
  EXPECT_FALSE(Error::New("not found").Is(ErrNotFound));
  EXPECT_FALSE(Error::Sentinel("not found").Is(ErrNotFound));
}

TEST(Errors, ResultAndTry) {
  EXPECT_EQ(*find(true), 7);
  auto r = find(false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "find: not found");
  EXPECT_TRUE(twice(true).ok());
  EXPECT_TRUE(twice(false).error().Is(ErrNotFound));
  EXPECT_EQ(Error::Format("%s=%d", "n", 3).Text(), "n=3");
}

}  // namespace
}  // namespace tarvo
