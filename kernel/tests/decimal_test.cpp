/*
 * Pins down which texts decimal::parse turns into a number and which give an empty optional, for a
 * 16-bit unsigned type, both 64-bit types and int. The tables compare the whole optional, so a
 * refused text and a parsed zero cannot be mistaken for each other. The 64-bit limits are checked
 * one by one, each beside the neighbour that no longer fits.
 */
#include "kernel/src/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace decimal = kernel::decimal;

namespace {

// An empty value means the text must be refused.
template <typename T>
struct Case {
  std::string_view text;
  std::optional<T> value;
};

// Range is judged by value and not by digit count: "065535" has six digits and fits, while "65536"
// is one too many. A minus is refused for an unsigned type even in "-0", whose value would fit.
TEST(Decimal, UnsignedTakesOnlyDigitsThatFit) {
  const Case<std::uint16_t> cases[] = {
      {"0", 0},
      {"7", 7},
      {"00042", 42},
      {"65535", 65535},
      {"065535", 65535},
      {"65536", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"12a", std::nullopt},
      {"a", std::nullopt},
      {"١", std::nullopt},  // a digit outside ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(decimal::parse<std::uint16_t>(c.text), c.value) << '"' << c.text << '"';
}

// The negative side reaches one further than the positive, so INT64_MIN cannot be parsed by
// reading its digits as a positive int64_t and negating the result.
TEST(Decimal, LimitsOfSixtyFourBits) {
  EXPECT_EQ(decimal::parse<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(decimal::parse<std::uint64_t>("18446744073709551616"), std::nullopt);
  EXPECT_EQ(decimal::parse<std::int64_t>("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(decimal::parse<std::int64_t>("9223372036854775808"), std::nullopt);
  EXPECT_EQ(decimal::parse<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(decimal::parse<std::int64_t>("-9223372036854775809"), std::nullopt);
}

TEST(Decimal, SignedTakesOneLeadingMinus) {
  const Case<int> cases[] = {
      {"-5", -5}, {"-0", 0}, {"-007", -7}, {"12", 12}, {"-", std::nullopt},
      {"--5", std::nullopt}, {"+5", std::nullopt}, {"5-", std::nullopt}, {"- 5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal::parse<int>(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
