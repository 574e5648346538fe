#include "kernel/src/error.hpp"

#include <gtest/gtest.h>

namespace {

using kernel::Error;
using kernel::Result;

Result<int> parse(bool good) {
  if (!good) return Error("inner");
  return 7;
}

Result<int> twice(bool good) {
  int v = TARVO_TRY(parse(good).context("middle"));
  return v * 2;
}

TEST(Error, ChainIsOutermostFirst) {
  auto r = twice(false);
  ASSERT_FALSE(r.ok());
  auto e = std::move(r).error().context("outer");
  EXPECT_EQ(fmt::format("{}", e), "outer");
  EXPECT_EQ(fmt::format("{:#}", e), "outer: middle: inner");
  EXPECT_EQ(e.root_cause(), "inner");
}

TEST(Error, SuccessPassesThrough) {
  auto r = twice(true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 14);
  Result<void> v = kernel::error::success();
  EXPECT_TRUE(std::move(v).context("x").ok());
}

}  // namespace
