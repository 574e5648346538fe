#include "kernel/src/ascii.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

using namespace std::string_view_literals;

TEST(Ascii, TrimTakesOnlyTheGivenSpaceFromBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view space;
    std::string_view out;
  } cases[] = {
      {" \t\n\v\f\rword \r\n", kernel::ascii::kSpace, "word"},
      {"  two words  ", kernel::ascii::kSpace, "two words"},
      {" \t", kernel::ascii::kSpace, ""},
      {"", kernel::ascii::kSpace, ""},
      // A line feed is no blank: a log directive keeps it and is refused.
      {" \tinfo\n", kernel::ascii::kBlank, "info\n"},
      // No byte above ASCII is space, whatever a locale says.
      {"\xc2\xa0word\xc2\xa0", kernel::ascii::kSpace, "\xc2\xa0word\xc2\xa0"},
      {"a\0b "sv, kernel::ascii::kSpace, "a\0b"sv},
  };
  for (const auto& c : cases) EXPECT_EQ(kernel::ascii::trim(c.in, c.space), c.out) << c.in;
}

TEST(Ascii, CaseBlindComparisonFoldsAsciiLettersOnly) {
  EXPECT_TRUE(kernel::ascii::iequals("WARN", "warn"));
  EXPECT_TRUE(kernel::ascii::iequals("Foo.PNG", "foo.png"));
  EXPECT_TRUE(kernel::ascii::iequals("", ""));
  EXPECT_FALSE(kernel::ascii::iequals("warn", "warning"));
  // '@' and '`' sit beside the letters; folding by bit 0x20 would join them.
  EXPECT_FALSE(kernel::ascii::iequals("@", "`"));
  EXPECT_FALSE(kernel::ascii::iequals("[", "{"));
  // Non-ASCII letters keep their case.
  EXPECT_FALSE(kernel::ascii::iequals("\xc3\x89", "\xc3\xa9"));
}

}  // namespace
