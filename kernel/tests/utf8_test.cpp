/*
 * Checks the UTF-8 helpers from the bottom up: recognising one sequence at an offset, decoding and
 * encoding a scalar, then replacing, counting, trimming and cutting whole texts. The inputs lie
 * mostly at the edges of the encoding, where a loose check would take overlong forms, surrogates
 * or cut sequences for characters.
 */
#include "kernel/src/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace utf8 = kernel::utf8;

namespace {

struct Case {
  std::string_view name;
  std::string_view bytes;
  std::size_t length;  // of the sequence at byte 0; 0 when invalid
};

TEST(Utf8, SequenceLengthAndValidity) {
  // The nul row gives its size, since a string_view made from the literal alone would end at the
  // zero byte and be empty.
  const Case cases[] = {
      {"ascii", "a", 1},
      {"nul", std::string_view("\0", 1), 1},
      {"two bytes", "\xC5\xBE", 2},
      {"three bytes", "\xE2\x82\xAC", 3},
      {"four bytes", "\xF0\x9F\x98\x80", 4},
      {"largest scalar", "\xF4\x8F\xBF\xBF", 4},
      {"overlong two", "\xC0\xAF", 0},
      {"overlong three", "\xE0\x80\xAF", 0},
      {"overlong four", "\xF0\x80\x80\xAF", 0},
      {"surrogate", "\xED\xA0\x80", 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lead above F4", "\xF5\x80\x80\x80", 0},
      {"truncated", "\xE2\x82", 0},
      {"bad continuation", "\xE2\x28\xA1", 0},
      {"lone continuation", "\x80", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::sequence_length(c.bytes, 0), c.length) << c.name;
    // Each row holds one sequence at most, so the text is valid just when that sequence covers all
    // of it: the truncated row has length 0 against 2 bytes.
    EXPECT_EQ(utf8::valid(c.bytes), c.length == c.bytes.size()) << c.name;
  }
  EXPECT_TRUE(utf8::valid(""));
  EXPECT_EQ(utf8::sequence_length("a", 1), 0u);
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  // The values sit on both sides of each change in length: 7F and 80, 7FF and 800, FFFF and 10000.
  for (char32_t cp : {U'\0', U'a', U'\x7F', U'\x80', U'ž', U'\x7FF', U'\x800', U'€', U'\xFFFF',
                      U'\x10000', U'😀', U'\x10FFFF'}) {
    std::string s;
    utf8::append(s, cp);
    EXPECT_EQ(utf8::sequence_length(s, 0), s.size()) << static_cast<unsigned>(cp);
    EXPECT_EQ(utf8::decode(s, 0, s.size()), cp) << static_cast<unsigned>(cp);
  }
  EXPECT_EQ(utf8::decode("\xC5\xBE", 0, 1), std::nullopt);  // length must match
  EXPECT_EQ(utf8::decode("\xED\xA0\x80", 0, 3), std::nullopt);
  EXPECT_EQ(utf8::decode("", 0, 1), std::nullopt);
}

TEST(Utf8, LossyReplacesEachBadByte) {
  const std::string r(utf8::kReplacement);
  EXPECT_EQ(utf8::lossy("žluť"), "žluť");
  // The literal is split because "b" would otherwise be read as a further digit of the hex escape.
  EXPECT_EQ(utf8::lossy("a\xFF" "b"), "a" + r + "b");
  EXPECT_EQ(utf8::lossy("\xE2\x82"), r + r);
  EXPECT_EQ(utf8::lossy("\xC0\xAF"), r + r);
  EXPECT_EQ(utf8::lossy("\xED\xA0\x80x"), r + r + r + "x");
  EXPECT_EQ(utf8::lossy("\x80\xC5\xBE"), r + "\xC5\xBE");
}

TEST(Utf8, WhiteSpaceAndScalars) {
  for (char32_t c : {U'\t', U'\n', U'\r', U' ', U'\x85', U'\xA0', U'\x1680', U'\x2000', U'\x200A',
                     U'\x2028', U'\x2029', U'\x202F', U'\x205F', U'\x3000'})
    EXPECT_TRUE(utf8::is_white_space(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'a', U'\x08', U'\x200B', U'\xFEFF', U'\x180E', U'\xFFFD'})
    EXPECT_FALSE(utf8::is_white_space(c)) << static_cast<unsigned>(c);
  EXPECT_EQ(utf8::count_scalars(""), 0u);
  // Nine letters, a space and one emoji make 11 scalars, though they take 18 bytes.
  EXPECT_EQ(utf8::count_scalars("žluťoučký 😀"), 11u);
}

TEST(Utf8, TrimTakesUnicodeWhiteSpaceOffBothEnds) {
  EXPECT_EQ(utf8::trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(utf8::trim("\u00A0\u3000x\u2003"), "x");
  EXPECT_EQ(utf8::trim("   "), "");
  EXPECT_EQ(utf8::trim(""), "");
  EXPECT_EQ(utf8::trim(" \xff "), "\xff");
  EXPECT_EQ(utf8::trim("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is no white space
  EXPECT_EQ(utf8::trim("\xff \xa0"), "\xff \xa0");           // a stray continuation byte stays
  EXPECT_EQ(utf8::trim(" \xe3\x80"), "\xe3\x80");           // a cut sequence is not white space
}

TEST(Utf8, Prefix) {
  // The limit counts scalars, not bytes: these four take six bytes.
  EXPECT_EQ(utf8::prefix("žluťoučký", 4), "žluť");
  EXPECT_EQ(utf8::prefix("abc", 16), "abc");
  EXPECT_EQ(utf8::prefix("😀😀", 1), "😀");
  EXPECT_EQ(utf8::prefix("", 3), "");
}

}  // namespace
