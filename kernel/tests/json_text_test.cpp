/*
 * Exercises append_string, which adds a quoted JSON literal to a string, and read_string, which
 * decodes one starting just after its opening quote. The tables give the expected text, the final
 * position and the faults for bad input, and the last test sends written literals back through the
 * reader.
 */
#include "kernel/src/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using kernel::json_text::StringFault;
using kernel::json_text::append_string;
using kernel::json_text::read_string;

std::string written(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

TEST(JsonTextWrite, EscapesQuotesBackslashesAndControlCharactersOnly) {
  EXPECT_EQ(written(""), R"("")");
  EXPECT_EQ(written("a\"b\\c/d"), R"("a\"b\\c/d")");
  EXPECT_EQ(written("\b\f\n\r\t"), R"("\b\f\n\r\t")");
  // The explicit length keeps the leading NUL, which would otherwise end the literal. Byte 0x7f is
  // written raw.
  EXPECT_EQ(written(std::string("\x00\x01\x1f\x7f", 4)), "\"\\u0000\\u0001\\u001f\x7f\"");
  EXPECT_EQ(written("ž😀"), "\"ž😀\"");
}

TEST(JsonTextRead, DecodesEscapesAndStopsPastTheClosingQuote) {
  struct Case {
    std::string in;
    std::string text;
    std::size_t end;
  };
  const Case cases[] = {
      {R"(")", "", 1},
      {R"(abc" tail")", "abc", 4},
      {R"(\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t", 17},
      {R"(\u0000\u00e9\u20AC")", std::string("\0", 1) + "é€", 19},
      {R"(\ud83d\ude00\uDBFF\uDFFF")", "😀\U0010FFFF", 25},
      {"ž😀\x7f\"", "ž😀\x7f", 8},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    // Starting with "x" shows that read_string appends to out and does not clear it.
    std::string out = "x";
    auto stop = read_string(c.in, pos, out);
    EXPECT_FALSE(stop) << c.in;
    EXPECT_EQ(out, "x" + c.text) << c.in;
    EXPECT_EQ(pos, c.end) << c.in;
  }
}

TEST(JsonTextRead, FaultsSayWhyAndWhere) {
  struct Case {
    std::string in;
    StringFault fault;
    std::size_t at;
    // Index of the first hex digit of the faulty escape, set only for the two hex faults.
    std::size_t digits = 0;
  };
  const Case cases[] = {
      {"abc", StringFault::Unterminated, 3},
      {"a\\", StringFault::Unterminated, 2},
      {"a\x01\"", StringFault::ControlCharacter, 1},
      {R"(\x")", StringFault::BadEscape, 1},
      {R"(a\u12)", StringFault::ShortHex, 5, 3},
      {R"(\u1G34")", StringFault::BadHex, 3, 2},
      {R"(\u12")", StringFault::BadHex, 4, 2},
      {R"(\udc00")", StringFault::LoneLowSurrogate, 6},
      {R"(\ud800")", StringFault::MissingLowSurrogate, 6},
      {R"(\ud800\)", StringFault::MissingLowSurrogate, 6},
      {R"(\ud800\u00)", StringFault::ShortHex, 10, 8},
      {R"(\ud800\u0041")", StringFault::BadLowSurrogate, 12},
      {"a\xff\"", StringFault::BadUtf8, 1},
      {"\xed\xa0\x80\"", StringFault::BadUtf8, 0},  // a surrogate written out as UTF-8
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    std::string out;
    auto stop = read_string(c.in, pos, out);
    ASSERT_TRUE(stop) << c.in;
    EXPECT_EQ(stop->fault, c.fault) << c.in;
    EXPECT_EQ(stop->at, c.at) << c.in;
    if (c.fault == StringFault::ShortHex || c.fault == StringFault::BadHex) {
      EXPECT_EQ(stop->digits, c.digits) << c.in;
    }
  }
}

TEST(JsonTextRead, ReadsBackWhatWasWritten) {
  const std::string texts[] = {"", "plain", "a\"b\\c", std::string("\x00\x1f\x7f", 3), "ž😀\n\t"};
  for (const auto& t : texts) {
    std::string literal = written(t);
    // Skips the opening quote written by append_string.
    std::size_t pos = 1;
    std::string out;
    EXPECT_FALSE(read_string(literal, pos, out));
    EXPECT_EQ(out, t);
    EXPECT_EQ(pos, literal.size());
  }
}

}  // namespace
