/*
 * Checks a CBOR encoder and decoder against literal bytes, then against each other by round trip.
 * Expected bytes are written as hex; small helpers turn encoder output into hex and hex into
 * decoded values or error texts, so a case is usually one table row. Refusals are matched by their
 * Czech wording, in many rows with the byte offset of the item at fault. The tests share no state
 * and may run in any order.
 */
#include "kernel/src/cbor.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/tests/support/hex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

using kernel::cbor::Array;
using kernel::cbor::Bytes;
using kernel::cbor::Map;
using kernel::cbor::Negative;
using kernel::cbor::Simple;
using kernel::cbor::Tag;
using kernel::cbor::Undefined;
using kernel::cbor::Unsigned;
using kernel::cbor::Value;
using kernel::cbor::decode;
using kernel::cbor::encode;

using tarvo_test::hex;

// Comparing hex rather than raw vectors makes a mismatch print as bytes that can be read against
// the table.
std::string to_hex(const Bytes& b) { return kernel::frame::to_hex(b); }

// A failed decode is recorded with its input and error, and a default Value is returned, so a
// table loop goes on to its next row. An ASSERT would not compile here, as the function returns a
// value.
Value decoded(std::string_view h) {
  auto r = decode(hex(h));
  EXPECT_TRUE(r.ok()) << h << ": " << (r.ok() ? "" : r.error().full());
  return r.ok() ? r->value : Value();
}

// A decode that succeeds gives the marker "(ok)", so a caller searching for an error text fails
// with a readable message and error() is not called on a success.
std::string decode_error(const Bytes& b) {
  auto r = decode(b);
  return r.ok() ? std::string("(ok)") : r.error().full();
}

// Values up to 23 sit in the low five bits of the head; larger ones take 1, 2, 4 or 8 more bytes,
// and the rows stand on both sides of those borders. Negative{n} means -1 - n, so -25 is stored as
// 24 and encodes as 38 18. Tag 300 is 0x012c and needs the two-byte form, d9 012c.
TEST(CborEncode, ShortestHeadsAndDefiniteLengths) {
  const std::pair<Value, std::string> cases[] = {
      {Value::uint(0), "00"},
      {Value::uint(23), "17"},
      {Value::uint(24), "1818"},
      {Value::uint(255), "18ff"},
      {Value::uint(256), "190100"},
      {Value::uint(65535), "19ffff"},
      {Value::uint(65536), "1a00010000"},
      {Value::uint(4294967296), "1b0000000100000000"},
      {Value::uint(std::numeric_limits<std::uint64_t>::max()), "1bffffffffffffffff"},
      {Value::integer(-1), "20"},
      {Value::integer(-25), "3818"},
      {Value::integer(std::numeric_limits<std::int64_t>::min()), "3b7fffffffffffffff"},
      {Value(Negative{std::numeric_limits<std::uint64_t>::max()}), "3bffffffffffffffff"},
      {Value::integer(7), "07"},
      {Value::text(""), "60"},
      {Value::text("a\xc3\xa9"), "6361c3a9"},
      {Value::bytes(Bytes{1, 2, 3}), "43010203"},
      {Value::bytes(Bytes(24, 0)), "5818" + std::string(48, '0')},
      {Value::array({}), "80"},
      {Value::array({Value::uint(1), Value::array({Value::uint(2)})}), "82018102"},
      {Value::map({{Value::text("a"), Value::uint(1)}}), "a1616101"},
      {Value::boolean(false), "f4"},
      {Value::boolean(true), "f5"},
      {Value::null(), "f6"},
      {Value(Undefined{}), "f7"},
      {Value(Simple{16}), "f0"},
      {Value(Simple{255}), "f8ff"},
      {Value::tag(1, Value::uint(1)), "c101"},
      {Value::tag(300, Value::text("")), "d9012c60"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(to_hex(encode(value)), expected);
}

// put_head writes a bare head for any major type, while the encoder is reached here through
// unsigned integers. Their heads differ only in the top three bits, so those are swapped. With
// argument 24 and major 3 the encoder gives 18 18; 0x18 | (3 << 5) makes the expected head 78 18.
TEST(CborEncode, HeadsInPlaceMatchTheEncoder) {
  // Both sides of each width change, plus the largest argument, which needs the full eight bytes.
  const std::uint64_t args[] = {0,     23,    24,         255,        256,
                                65535, 65536, 4294967295, 4294967296, ~std::uint64_t{0}};
  for (std::uint64_t arg : args) {
    for (std::uint8_t major = 0; major < 8; ++major) {
      SCOPED_TRACE(fmt::format("major {} arg {}", major, arg));
      // One byte more than the longest head, kept as a guard behind it.
      std::uint8_t buf[kernel::cbor::kMaxHeadSize + 1];
      std::fill(std::begin(buf), std::end(buf), 0xEE);
      const std::size_t n = kernel::cbor::put_head(major, arg, buf);
      Bytes expected = encode(Value::uint(arg));
      expected[0] = static_cast<std::uint8_t>((expected[0] & 0x1F) | (major << 5));
      EXPECT_EQ(Bytes(buf, buf + n), expected);
      // The guard must still hold its fill, even after the arguments that need the longest head.
      EXPECT_EQ(buf[kernel::cbor::kMaxHeadSize], 0xEE);
    }
  }
}

// A double is narrowed only if the value survives exactly: 65504 is the largest finite half,
// 100000 is too large for a half but exact as a single, and 1.1 is exact in neither and stays a
// double.
TEST(CborEncode, FloatsTakeTheShortestExactForm) {
  const std::pair<double, std::string> cases[] = {
      {0.0, "f90000"},
      {-0.0, "f98000"},
      {1.0, "f93c00"},
      {1.5, "f93e00"},
      {65504.0, "f97bff"},
      {5.960464477539063e-8, "f90001"},  // smallest half subnormal
      {6.103515625e-05, "f90400"},        // smallest half normal
      {100000.0, "fa47c35000"},
      {3.4028234663852886e+38, "fa7f7fffff"},
      {1.1, "fb3ff199999999999a"},
      {1e300, "fb7e37e43c8800759c"},
      {INFINITY, "f97c00"},
      {-INFINITY, "f9fc00"},
      {NAN, "f97e00"},
  };
  for (const auto& [d, expected] : cases) {
    const Bytes b = encode(Value::floating(d));
    EXPECT_EQ(to_hex(b), expected) << d;
    auto back = decode(b);
    ASSERT_TRUE(back.ok());
    // Whatever width was on the wire, the decoder must hand back a double; std::get throws if it
    // stored another alternative.
    const double got = std::get<double>(back->value.v);
    // NaN is unequal to itself, so it cannot go through EXPECT_EQ.
    if (std::isnan(d)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, d);
      // -0.0 == 0.0 holds, so a lost sign would show up only here.
      EXPECT_EQ(std::signbit(got), std::signbit(d));
    }
  }
}

// The decoder takes more than the encoder writes: long heads, indefinite lengths and floats of any
// width compare equal to the plain value. Chunks are joined and empty ones add nothing: 5f 42 0102
// 41 03 40 ff is the three bytes 1, 2, 3.
TEST(CborDecode, AcceptsEveryWellFormedForm) {
  const std::pair<std::string, Value> cases[] = {
      // heads longer than needed
      {"1801", Value::uint(1)},
      {"1b0000000000000001", Value::uint(1)},
      {"3b0000000000000000", Value::integer(-1)},
      {"5a0000000161", Value::bytes(Bytes{0x61})},
      {"7900016161", Value::text("a")},
      {"9b000000000000000101", Value::array({Value::uint(1)})},
      // integers down to -2^64
      {"3bffffffffffffffff", Value(Negative{std::numeric_limits<std::uint64_t>::max()})},
      // indefinite lengths
      {"5f420102410340ff", Value::bytes(Bytes{1, 2, 3})},
      {"5fff", Value::bytes(Bytes{})},
      {"7f626869612160ff", Value::text("hi!")},
      {"7f62c3a9ff", Value::text("\xc3\xa9")},
      {"9f01820203ff", Value::array({Value::uint(1), Value::array({Value::uint(2), Value::uint(3)})})},
      {"9fff", Value::array({})},
      {"bf0102616140ff", Value::map({{Value::uint(1), Value::uint(2)},
                                     {Value::text("a"), Value::bytes(Bytes{})}})},
      {"83019f02ff03", Value::array({Value::uint(1), Value::array({Value::uint(2)}), Value::uint(3)})},
      // floats of every width
      {"f93c00", Value::floating(1.0)},
      {"f90001", Value::floating(5.960464477539063e-8)},
      {"fa3fc00000", Value::floating(1.5)},
      {"fb3ff199999999999a", Value::floating(1.1)},
      // simple values and tags
      {"f4", Value::boolean(false)},
      {"f5", Value::boolean(true)},
      {"f6", Value::null()},
      {"f7", Value(Undefined{})},
      {"f0", Value(Simple{16})},
      {"f820", Value(Simple{32})},
      {"c11a514b67b0", Value::tag(1, Value::uint(1363896240))},
      {"d818c2420102", Value::tag(24, Value::tag(2, Value::bytes(Bytes{1, 2})))},
      // duplicate keys are the body map's business, not the decoder's
      {"a201010102", Value::map({{Value::uint(1), Value::uint(1)}, {Value::uint(1), Value::uint(2)}})},
  };
  for (const auto& [h, expected] : cases) EXPECT_EQ(decoded(h), expected) << h;
}

// Decoding stops after one item, so trailing bytes are not judged, not even 1c, which is refused
// as a head of its own. The break byte of an indefinite item counts as used: 9f 01 ff gives 3.
TEST(CborDecode, ReportsUsedBytesAndIgnoresTheRest) {
  auto r = decode(hex("820102 ff ff 00"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->used, 3u);
  r = decode(hex("9f01ff 1c"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->used, 3u);
}

// The offset names the head at fault. In 82 01 ff the stray break is byte 2. For bad UTF-8 it is
// the head of the string and not the bad byte: 62 c3 28 reports 0, and the same string as a map
// key behind a1 reports 1.
TEST(CborDecode, RefusesMalformedItems) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "CBOR končí předčasně"},
      {"1c", "neplatná hlavička CBOR na bajtu 0"},           // reserved additional info
      {"811d", "neplatná hlavička CBOR na bajtu 1"},
      {"1f", "neplatná hlavička CBOR na bajtu 0"},           // indefinite integer
      {"3f", "neplatná hlavička CBOR na bajtu 0"},
      {"df00", "neplatná hlavička CBOR na bajtu 0"},         // indefinite tag
      {"ff", "nečekaný konec neurčité délky v CBOR na bajtu 0"},
      {"8201ff", "nečekaný konec neurčité délky v CBOR na bajtu 2"},
      {"bf01ff", "nečekaný konec neurčité délky v CBOR na bajtu 2"},  // key without value
      {"f818", "neplatná jednoduchá hodnota CBOR na bajtu 0"},          // two-byte simple < 32
      {"f81f", "neplatná jednoduchá hodnota CBOR na bajtu 0"},
      {"fc", "neplatná hlavička CBOR na bajtu 0"},
      {"5f6161ff", "neplatný úsek řetězce neurčité délky v CBOR na bajtu 1"},  // text in bytes
      {"7f7f6161ffff", "neplatný úsek řetězce neurčité délky v CBOR na bajtu 1"},  // nested
      {"7f01ff", "neplatný úsek řetězce neurčité délky v CBOR na bajtu 1"},
      {"62c328", "neplatné UTF-8 v textu na bajtu 0"},
      {"62c080", "neplatné UTF-8 v textu na bajtu 0"},        // overlong
      {"63eda080", "neplatné UTF-8 v textu na bajtu 0"},      // surrogate
      {"64f4908080", "neplatné UTF-8 v textu na bajtu 0"},    // above U+10FFFF
      {"61ff", "neplatné UTF-8 v textu na bajtu 0"},
      // a character split over two chunks: each chunk must be valid on its own
      {"7f61c361a9ff", "neplatné UTF-8 v textu na bajtu 1"},
      {"a162c32801", "neplatné UTF-8 v textu na bajtu 1"},  // inside a key
  };
  for (const auto& [h, text] : cases) {
    // A substring is enough, so the wording around the pinned text may change.
    const std::string got = decode_error(hex(h));
    EXPECT_NE(got.find(text), std::string::npos) << h << " → " << got;
  }
}

// A cut item must be reported as ending early and not as malformed. That matters inside a
// multi-byte letter: the missing bytes have to be noticed before the text is checked as UTF-8.
TEST(CborDecode, EveryTruncationFails) {
  const Value v = Value::map({
      {Value::uint(1), Value::text("příliš žluťoučký kůň")},
      {Value::uint(2), Value::array({Value::integer(-70000), Value::floating(1.1),
                                     Value::tag(7, Value::bytes(Bytes(300, 9)))})},
      {Value::text("k"), Value::map({{Value::uint(3), Value::boolean(true)}})},
  });
  Bytes full = encode(v);
  // The same item in indefinite forms and long heads.
  const Bytes indefinite = hex("bf 01 7f 62c5be 61 21 ff 02 9f 1b0000000000000005 f93c00 ff ff");
  for (const Bytes& b : {full, indefinite}) {
    // The whole item must decode first, or the failures of its prefixes would prove nothing.
    ASSERT_TRUE(decode(b).ok());
    // Starts at the empty input and stops one byte short of the whole item.
    for (std::size_t n = 0; n < b.size(); ++n) {
      const std::string got = decode_error(Bytes(b.begin(), b.begin() + n));
      EXPECT_NE(got.find("CBOR končí předčasně"), std::string::npos) << n << ": " << got;
    }
  }
}

TEST(CborDecode, HugeDeclaredLengthsFailFast) {
  // Five-byte heads declaring 2^27 items, and nine-byte heads declaring 2^64 - 1 bytes:
  // none may reserve anything before the bytes are there.
  for (const char* h : {"9a08000000", "ba08000000", "5a08000000", "7a08000000",
                        "9bffffffffffffffff01", "bbffffffffffffffff0101", "5bffffffffffffffff",
                        "7bffffffffffffffff61", "9a0800000001020304", "9f9a08000000ff"}) {
    const std::string got = decode_error(hex(h));
    EXPECT_NE(got.find("CBOR končí předčasně"), std::string::npos) << h << ": " << got;
  }
  // A declared array with fewer items than it claims fails once the items run out.
  Bytes b = hex("190bb8");
  // 19 0bb8 is the unsigned integer 3000; changing the first byte to 0x99 turns the same argument
  // into an array length.
  b[0] = 0x99;  // array of 3000
  // Each item is the number 1 in a three-byte form, so 1000 of the 3000 declared items are
  // present.
  for (int i = 0; i < 1000; ++i) b.insert(b.end(), {0x19, 0x00, 0x01});
  EXPECT_NE(decode_error(b).find("CBOR končí předčasně"), std::string::npos);
}

// Repeats a one-byte opener and puts the innermost item behind it. 0x81 is an array of one item,
// 0xc1 a tag and 0x9f an array of indefinite length, so each copy adds one level.
Bytes nested(std::size_t levels, std::uint8_t opener, Bytes innermost) {
  Bytes b(levels, opener);
  b.insert(b.end(), innermost.begin(), innermost.end());
  return b;
}

TEST(CborDecode, NestingLimitCountsMapsArraysAndTags) {
  // 256 levels are fine, 257 are refused, whatever mix of containers.
  EXPECT_TRUE(decode(nested(255, 0x81, {0x80})).ok());
  EXPECT_TRUE(decode(nested(256, 0xc1, {0x00})).ok());
  // a1 00 is a map with key 0 whose value is the next map. 255 of them around the empty map a0
  // make exactly 256 levels.
  Bytes maps;
  for (int i = 0; i < 255; ++i) maps.insert(maps.end(), {0xa1, 0x00});
  maps.push_back(0xa0);
  EXPECT_TRUE(decode(maps).ok());

  const std::string limit = "CBOR je vnořené hlouběji než 256 úrovní";
  // The innermost empty array is a level too: 256 + 1 = 257.
  EXPECT_EQ(decode_error(nested(256, 0x81, {0x80})), limit);
  EXPECT_EQ(decode_error(nested(257, 0xc1, {0x00})), limit);
  // These arrays are not closed, yet the limit is reported and not the early end: depth is checked
  // on the way in.
  EXPECT_EQ(decode_error(nested(300, 0x9f, {})), limit);
  // One more map on the outside lifts the same item from 256 levels to 257.
  maps.insert(maps.begin(), {0xa1, 0x00});
  EXPECT_EQ(decode_error(maps), limit);
  // A scalar at the bottom is no level of its own.
  EXPECT_TRUE(decode(nested(256, 0x81, {0x01})).ok());
  // A smaller limit is honoured.
  EXPECT_FALSE(decode(nested(3, 0x81, {0x80}), 3).ok());
  // The second argument is the limit: two arrays around an empty one are three levels and pass,
  // while the four levels above do not.
  EXPECT_TRUE(decode(nested(2, 0x81, {0x80}), 3).ok());
}

// integer() must choose the same representation as the direct constructors, or equal numbers would
// compare unequal. A negative number n is held as -1 - n, so -100 is Negative{99}.
TEST(CborValue, ConstructorsAndEquality) {
  EXPECT_EQ(Value::integer(5), Value::uint(5));
  EXPECT_EQ(Value::integer(-1), Value(Negative{0}));
  EXPECT_EQ(Value::integer(-100), Value(Negative{99}));
  EXPECT_EQ(Value::tag(2, Value::uint(1)), Value::tag(2, Value::uint(1)));
  EXPECT_NE(Value::tag(2, Value::uint(1)), Value::tag(3, Value::uint(1)));
  EXPECT_NE(Value::tag(2, Value::uint(1)), Value::tag(2, Value::uint(2)));
  EXPECT_NE(Value::uint(1), Value::integer(-1));
}

// The sizes force longer length fields: 5000 characters need two bytes of length, 70000 bytes need
// four.
TEST(CborValue, RoundTripsThroughEncoding) {
  const Value v = Value::array({
      Value::uint(0), Value::integer(-1), Value::integer(std::numeric_limits<std::int64_t>::min()),
      Value::text(std::string(5000, 'x')), Value::bytes(Bytes(70000, 0xab)),
      Value::map({{Value::uint(9), Value::null()}, {Value::integer(-3), Value(Simple{99})}}),
      Value::floating(0.1), Value::tag(1, Value::array({}))});
  const Bytes b = encode(v);
  auto back = decode(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->value, v);
  EXPECT_EQ(back->used, b.size());
  // Encoding the decoded value again must give the same bytes, so nothing is lost that equality
  // might overlook.
  EXPECT_EQ(encode(back->value), b);
}

TEST(CborUtf8, Validation) {
  EXPECT_TRUE(kernel::cbor::valid_utf8(""));
  EXPECT_TRUE(kernel::cbor::valid_utf8("žluťoučký kůň \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"));
  // The explicit length is needed: a view built from the pointer alone would end at the NUL and be
  // empty.
  EXPECT_TRUE(kernel::cbor::valid_utf8(std::string_view("\0", 1)));
  // In turn: a lone continuation byte, two sequences cut short, two overlong forms, a surrogate, a
  // four-byte overlong form, a value above U+10FFFF, a byte that UTF-8 does not use, and a lead
  // byte followed by a plain character.
  for (const char* bad : {"\x80", "\xc3", "\xe2\x82", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xbf\xbf",
                          "\xf0\x8f\xbf\xbf", "\xf5\x80\x80\x80", "\xff", "a\xc3(b"})
    EXPECT_FALSE(kernel::cbor::valid_utf8(bad)) << kernel::frame::to_hex(
        std::span(reinterpret_cast<const std::uint8_t*>(bad), std::strlen(bad)));
}

}  // namespace
