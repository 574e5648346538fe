/*
 * Feeds short JSON texts to read(), which returns either a Value tree or a Stop holding the fault
 * and the byte where reading ended. The helpers stop_of and value_of unwrap the expected side and
 * fail the test on the other. The tests then compare fault positions, the depth limit, number
 * range handling and the byte offsets kept in the tree.
 */
#include "kernel/src/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

using kernel::json_reader::Fault;
using kernel::json_reader::Limits;
using kernel::json_reader::Place;
using kernel::json_reader::Stop;
using kernel::json_reader::Value;
using kernel::json_reader::read;
using kernel::json_text::StringFault;

constexpr Limits kLimits{.max_depth = 4};

// On an unexpected success the fallback Stop carries position 9999, so the caller's comparisons
// fail too instead of std::get throwing.
Stop stop_of(std::string_view text, Limits limits = kLimits) {
  auto r = read(text, limits);
  EXPECT_TRUE(std::holds_alternative<Stop>(r)) << text;
  return std::holds_alternative<Stop>(r) ? std::get<Stop>(r) : Stop{Fault::TrailingCharacters, 9999};
}

Value value_of(std::string_view text, Limits limits = kLimits) {
  auto r = read(text, limits);
  EXPECT_TRUE(std::holds_alternative<Value>(r)) << text;
  return std::holds_alternative<Value>(r) ? std::get<Value>(r) : Value{};
}

TEST(JsonReader, StopsWithTheFaultAndItsByte) {
  struct Case {
    std::string text;
    Fault fault;
    std::size_t at;
  };
  // at is the first byte that cannot continue the text. In "[nulx]" the bytes 1 to 3 match null
  // and the x at 4 does not; in "tru" it is 3, the end of the input. With a limit of 4, the fifth
  // bracket, at byte 4, is TooDeep.
  const Case cases[] = {
      {"1 2", Fault::TrailingCharacters, 2},
      {"", Fault::ExpectedValue, 0},
      {" ?", Fault::ExpectedValue, 1},
      {"tru", Fault::BadLiteral, 3},
      {"[nulx]", Fault::BadLiteral, 4},
      {"-", Fault::NumberNoDigit, 1},
      {"-x", Fault::NumberNoDigit, 1},
      {"012", Fault::NumberLeadingZero, 1},
      {"1.e", Fault::NumberNoFraction, 2},
      {"1e+", Fault::NumberNoExponent, 3},
      {"\"a\\q\"", Fault::String, 3},
      {"[[[[[]]]]]", Fault::TooDeep, 4},
      {"[1", Fault::UnterminatedArray, 2},
      {"[1 2]", Fault::ArraySeparator, 3},
      {"{1:2}", Fault::ExpectedKey, 1},
      {"{\"a\" 1}", Fault::ExpectedColon, 5},
      {"{\"a\":1", Fault::UnterminatedObject, 6},
      {"{\"a\":1]", Fault::ObjectSeparator, 6},
  };
  for (const auto& c : cases) {
    Stop s = stop_of(c.text);
    EXPECT_EQ(s.fault, c.fault) << c.text;
    EXPECT_EQ(s.at, c.at) << c.text;
  }
}

TEST(JsonReader, StopsSayWhereAValueOrKeyWasAwaited) {
  const std::pair<std::string, Place> values[] = {
      {"", Place::Top}, {"[", Place::FirstItem}, {"[1,]", Place::NextItem}, {"{\"a\":}", Place::MemberValue}};
  for (const auto& [text, place] : values) {
    Stop s = stop_of(text);
    EXPECT_EQ(s.fault, Fault::ExpectedValue) << text;
    EXPECT_EQ(s.place, place) << text;
  }
  EXPECT_FALSE(stop_of("{").after_comma);
  EXPECT_TRUE(stop_of("{\"a\":1,}").after_comma);
  Stop literal = stop_of("[1,fals]");
  // start is where the literal begins, byte 3, as opposed to the byte that broke it.
  EXPECT_EQ(literal.start, 3u);
  Stop string = stop_of("\"\\ud800x\"");
  EXPECT_EQ(string.string.fault, StringFault::MissingLowSurrogate);
}

TEST(JsonReader, DepthCountsTheOutermostContainer) {
  EXPECT_EQ(value_of("[[[[]]]]").kind, Value::Kind::Array);
  // Three arrays use up the limit, so the object inside them is the fourth level.
  EXPECT_EQ(stop_of("[[[{}]]]", {.max_depth = 3}).fault, Fault::TooDeep);
  // Far past the limit: refused at the limit, never read further.
  EXPECT_EQ(stop_of(std::string(100000, '['), {.max_depth = 128}).at, 128u);
}

TEST(JsonReader, NumbersOutOfRangeStopOnlyWhenAsked) {
  Value v = value_of("1e999");
  EXPECT_EQ(v.text, "1e999");
  EXPECT_FALSE(v.integral);
  // The stop is at 6, just past 1e999, so it is raised before the invalid x is reached.
  Stop s = stop_of("[1e999,x]", {.max_depth = 4, .finite_numbers = true});
  EXPECT_EQ(s.fault, Fault::NumberOutOfRange);
  EXPECT_EQ(s.at, 6u);
  // 2^64 does not fit a 64-bit integer but is finite as a double, so it passes.
  EXPECT_EQ(value_of("18446744073709551616", {.max_depth = 4, .finite_numbers = true}).text,
            "18446744073709551616");
}

TEST(JsonReader, KeepsPositionsRepeatedKeysAndNumbersAsWritten) {
  Value v = value_of(R"( {"a": -0, "a":[true,null], "b":"ž\n", "c": 1.5e3} )");
  ASSERT_EQ(v.kind, Value::Kind::Object);
  EXPECT_EQ(v.pos, 1u);
  // Offsets count bytes and end is one past the last: the brace closes at 50, with ž taking two
  // bytes.
  EXPECT_EQ(v.end, 51u);
  // keys and items run in parallel, and the repeated "a" keeps both entries.
  ASSERT_EQ(v.keys.size(), 4u);
  ASSERT_EQ(v.items.size(), 4u);
  EXPECT_EQ(v.keys[0].name, "a");
  EXPECT_EQ(v.keys[1].name, "a");
  EXPECT_EQ(v.keys[1].pos, 11u);
  EXPECT_EQ(v.items[0].text, "-0");
  EXPECT_TRUE(v.items[0].integral);
  EXPECT_EQ(v.items[0].pos, 7u);
  EXPECT_EQ(v.items[0].end, 9u);
  const Value& list = v.items[1];
  ASSERT_EQ(list.items.size(), 2u);
  EXPECT_EQ(list.items[0].kind, Value::Kind::Bool);
  EXPECT_TRUE(list.items[0].boolean);
  EXPECT_EQ(list.items[1].kind, Value::Kind::Null);
  EXPECT_EQ(v.items[2].text, "ž\n");
  EXPECT_EQ(v.items[3].text, "1.5e3");
  EXPECT_FALSE(v.items[3].integral);
}

}  // namespace
