/*
 * Checks how Error and Result carry a failure upwards: contexts are put in front of the original
 * message, while kind, code and root cause stay those of the first error. parse and twice form a
 * small call chain in which TARVO_TRY either unwraps the value or returns early with the error.
 */
#include "kernel/src/error.hpp"

#include <gtest/gtest.h>

namespace {

using kernel::Error;
using kernel::Result;

Result<int> parse(bool good) {
  if (!good) return Error("inner");
  return 7;
}

// The context is added before TARVO_TRY looks at the result, so a failure leaves here as "middle:
// inner" and the multiplication is skipped. On success 7 becomes 14.
Result<int> twice(bool good) {
  int v = TARVO_TRY(parse(good).context("middle"));
  return v * 2;
}

TEST(Error, ChainIsOutermostFirst) {
  auto r = twice(false);
  ASSERT_FALSE(r.ok());
  auto e = std::move(r).error().context("outer");
  // Plain formatting shows only the outermost context; the # form joins the whole chain with
  // colons.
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

TEST(Error, ContextsCopiesAndPropagationKeepTheKind) {
  using kernel::ErrorKind;
  // Built with a kind and a code other than the defaults, so losing either on the way would show.
  const Error made(ErrorKind::RouterRefused, "router odmítl AddPortMapping: chyba 725 (x)", 725);
  EXPECT_EQ(Error("x").kind(), ErrorKind::Other);
  EXPECT_EQ(Error("x").code(), std::nullopt);
  EXPECT_EQ(Error::of(ErrorKind::HandshakeRefused, "a {}", 1).kind(), ErrorKind::HandshakeRefused);

  // The two lambdas cover both ways out of a function: an early return by TARVO_TRY, and returning
  // a Result<void> whose error gained a context.
  auto passed = [&]() -> Result<int> { return TARVO_TRY(Result<int>(made).context("mapování portu")); };
  auto nothing = [&]() -> Result<void> { return Result<void>(made).context("upnp"); };
  Error copy = made;
  Error moved = Error(made).context("a").context("b");
  // The original comes last, which also shows that copying it and wrapping the copies left it
  // unchanged.
  for (const Error& e : {copy, moved, passed().error(), nothing().error(), made}) {
    SCOPED_TRACE(e.full());
    EXPECT_EQ(e.kind(), ErrorKind::RouterRefused);
    EXPECT_EQ(e.code(), 725);
    EXPECT_EQ(e.root_cause(), "router odmítl AddPortMapping: chyba 725 (x)");
  }
  EXPECT_EQ(moved.full(), "b: a: router odmítl AddPortMapping: chyba 725 (x)");
  // The kind does not show in any text.
  EXPECT_EQ(fmt::format("{:#}", made), made.root_cause());
}

}  // namespace
