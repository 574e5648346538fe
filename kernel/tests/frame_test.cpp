/*
 * Checks the wire format from the bottom up: variable-length integers, frames made of length, kind
 * and body, CBOR maps as bodies, and the accessors that take typed values out of such a map. Most
 * expectations are exact bytes or exact error texts, so a change of format or wording fails here.
 * Readers of varints and frames return an optional, where empty means that more bytes are needed.
 * A frame that breaks the limit is an error inside that optional instead.
 */
#include "kernel/src/frame.hpp"

#include "kernel/tests/support/hex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

namespace {

using namespace kernel::frame;
using kernel::cbor::Negative;

using tarvo_test::hex;

// Only for values in range: a failed write is reported by the expectation, and the text returned
// is then empty.
std::string varint_hex(std::uint64_t v) {
  Bytes out;
  auto r = write_varint(v, out);
  EXPECT_TRUE(r.ok());
  return to_hex(out);
}

// The values sit on both sides of each change of length: 63 and 64, 16383 and 16384, 1073741823
// and 1073741824. The top two bits of the first byte tell the length, which leaves 6, 14, 30 or 62
// bits for the value. So 64 needs two bytes, and 0x0040 with the prefix 01 becomes 4040.
TEST(Varint, WritesTheShortestForm) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "00"},
      {37, "25"},
      {63, "3f"},
      {64, "4040"},
      {16383, "7fff"},
      {16384, "80004000"},
      {1073741823, "bfffffff"},
      {1073741824, "c000000040000000"},
      {4611686018427387903, "ffffffffffffffff"},
  };
  for (const auto& [v, h] : cases) {
    EXPECT_EQ(varint_hex(v), h) << v;
    // The in-place writer gives the same bytes and nothing past them.
    std::uint8_t buf[kMaxVarintSize + 1];
    // The buffer is one byte longer than the longest varint, and that last byte keeps its 0xEE
    // unless the writer runs past the end.
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    const std::size_t n = put_varint(v, buf);
    EXPECT_EQ(to_hex({buf, n}), h) << v;
    EXPECT_EQ(buf[kMaxVarintSize], 0xEE) << v;
    auto back = read_varint(hex(h));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, v);
    // Two hex digits stand for one byte.
    EXPECT_EQ(back->used, h.size() / 2);
  }
}

// The largest value is 2^62 - 1, as two bits of the eight bytes hold the length. The output starts
// with a byte of its own to show that a failed write leaves earlier content alone and adds
// nothing.
TEST(Varint, RefusesValuesAboveTheRangeAndAppendsNothing) {
  for (std::uint64_t v : {kVarintMax + 1, std::numeric_limits<std::uint64_t>::max()}) {
    Bytes out{0xAA};
    auto r = write_varint(v, out);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), fmt::format("hodnota {} se do varintu nevejde", v));
    EXPECT_EQ(out, Bytes{0xAA});
  }
  Bytes out;
  EXPECT_EQ(write_varint(4611686018427387904ull, out).error().full(),
            "hodnota 4611686018427387904 se do varintu nevejde");
}

TEST(Varint, ReadsLongerFormsAndReportsIncomplete) {
  // Readers accept 37 in two, four and eight bytes, though the writer would use one. In "253f" the
  // first byte is already complete, so 3f belongs to whatever follows.
  const std::pair<std::string, std::uint64_t> longer[] = {
      {"4025", 37}, {"80000025", 37}, {"c000000000000025", 37}, {"4000", 0}, {"253f", 37}};
  for (const auto& [h, v] : longer) {
    auto r = read_varint(hex(h));
    ASSERT_TRUE(r) << h;
    EXPECT_EQ(r->value, v) << h;
  }
  EXPECT_EQ(read_varint(hex("4025ff"))->used, 2u);  // bytes after it are not looked at
  // Each text stops one byte short of the length its first byte announces; the empty one lacks
  // even that byte.
  for (const char* h : {"", "40", "800000", "c0000000000000"}) EXPECT_FALSE(read_varint(hex(h))) << h;
}

// The length counts the body alone and not the kind: a body of one byte gives 01, then kind 08,
// then a0. Kind 64 takes two bytes, so an empty frame of that kind is 00 4040.
TEST(Frame, WritesLengthKindAndBody) {
  EXPECT_EQ(to_hex(write_frame(8, hex("a0")).value()), "0108a0");  // Ping
  EXPECT_EQ(to_hex(write_frame(64, {}).value()), "004040");
  const Bytes body(300, 7);
  const Bytes f = write_frame(1, body).value();
  // 300 is 0x12c, which with the two-byte prefix reads 412c. Together with one byte of kind and
  // 300 of body that makes 303.
  EXPECT_EQ(to_hex(Bytes(f.begin(), f.begin() + 3)), "412c01");
  EXPECT_EQ(f.size(), 303u);

  // The kind is a varint too, so it has the same upper bound and the same error.
  auto r = write_frame(kVarintMax + 1, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "hodnota 4611686018427387904 se do varintu nevejde");
}

TEST(Frame, ReadsOneFrameAndLeavesTheRest) {
  Bytes buf = write_frame(3, hex("a10102")).value();
  const std::size_t first = buf.size();
  const Bytes second = write_frame(4, hex("a0")).value();
  // The second frame is 01 04 a0, and only its first two bytes are added, as when a read from the
  // network ends in the middle of a frame.
  buf.insert(buf.end(), second.begin(), second.begin() + 2);

  auto r = read_frame(buf);
  // Two layers are tested: the optional says that a frame is there, the Result inside that it was
  // acceptable.
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ((*r)->kind, 3u);
  EXPECT_EQ((*r)->body, hex("a10102"));
  // used tells the caller where the next frame begins, so it must cover length, kind and body
  // together.
  EXPECT_EQ((*r)->used, first);
  EXPECT_FALSE(read_frame(std::span(buf).subspan(first)));  // the rest is incomplete

  // Every prefix of a frame is incomplete; a long-form kind and length are fine.
  const Bytes f = hex("4003 c000000000000009 a0 01 02");
  // The frame has 2 + 8 + 3 = 13 bytes, so this tries 0 to 12 of them, with cuts inside the
  // length, the kind and the body.
  for (std::size_t n = 0; n < f.size(); ++n)
    EXPECT_FALSE(read_frame(std::span(f).first(n))) << n;
  auto whole = read_frame(f);
  ASSERT_TRUE(whole && whole->ok());
  EXPECT_EQ((*whole)->kind, 9u);
  EXPECT_EQ((*whole)->body, hex("a00102"));
  EXPECT_EQ((*whole)->used, f.size());
}

// Framing and decoding are separate steps. A length of 0 is a valid frame, but even an empty map
// needs its one byte a0, so read_map fails on no bytes at all.
TEST(Frame, EmptyBodyReadsButDoesNotDecode) {
  auto r = read_frame(hex("0005"));
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ((*r)->kind, 5u);
  EXPECT_TRUE((*r)->body.empty());
  auto m = read_map((*r)->body);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "čtení CBOR");
}

// An oversized length must be refused before the body is awaited, otherwise a peer could make the
// reader buffer far more than the limit.
TEST(Frame, BodyLimitIsCheckedAsSoonAsTheLengthArrives) {
  // 1048577 as a four-byte varint, with no kind and no body byte yet.
  auto r = read_frame(hex("80100001"));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().full(), "rámec hlásí tělo 1048577 B, mez je 1048576 B");

  // A body of exactly the limit passes. With its last byte gone the same frame is merely
  // incomplete and not an error.
  Bytes exact = write_frame(2, Bytes(kBodyLimit, 0x5a)).value();
  auto ok = read_frame(exact);
  ASSERT_TRUE(ok && ok->ok());
  EXPECT_EQ((*ok)->body.size(), kBodyLimit);
  EXPECT_EQ((*ok)->used, exact.size());
  exact.pop_back();
  EXPECT_FALSE(read_frame(exact));

  // The Service link's smaller limit.
  auto small = read_frame_limited(hex("80010001"), 65536);
  // 80010001 is 65537 in four bytes, one above the limit given here.
  ASSERT_TRUE(small && !small->ok());
  EXPECT_EQ(small->error().full(), "rámec hlásí tělo 65537 B, mez je 65536 B");
  const Bytes at = write_frame(1, Bytes(65536, 0)).value();
  auto at_limit = read_frame_limited(at, 65536);
  EXPECT_TRUE(at_limit && at_limit->ok());
}

TEST(BodyMap, WritesAscendingKeysWithShortestHeads) {
  // Hello{major 1, minor 0, app "", cursor 0}
  const BodyMap hello{{6, Value::text("")}, {1, Value::uint(1)}, {5, Value::uint(0)},
                      {2, Value::uint(0)}};
  const Bytes body = write_map(hello).value();
  // The keys are listed as 6, 1, 5, 2 and come out as 1, 2, 5, 6. The map head a4 and four pairs
  // of two bytes make a body of 9, hence the leading 09.
  EXPECT_EQ(to_hex(write_frame(1, body).value()), "0901a40101020005000660");
  EXPECT_EQ(to_hex(write_map({}).value()), "a0");

  BodyMap big;
  // 24 is the first count that no longer fits into the head byte, so the map starts with b8 18.
  // Then come key 0 and false, as 00 f4.
  for (std::uint64_t k = 0; k < 24; ++k) big[k * 1000] = Value::boolean(k % 2);
  const Bytes b = write_map(big).value();
  EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + 4)), "b81800f4");
  EXPECT_EQ(read_map(b).value(), big);
}

TEST(BodyMap, RefusesTextThatIsNotUtf8) {
  const Value bad = Value::text("a\xff.md");
  // The bad text stands directly under a key, inside an array and inside a nested map, so the
  // check has to descend into containers.
  for (const BodyMap& m : {BodyMap{{1, bad}}, BodyMap{{2, Value::array({Value::text("ok"), bad})}},
                           BodyMap{{3, Value::map({{Value::uint(1), bad}})}}}) {
    auto r = write_map(m);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("není platné UTF-8"), std::string::npos);
  }
  // The byte 0xff is fine in a byte string, which carries no promise about encoding.
  EXPECT_TRUE(write_map({{1, Value::text("ž😀")}, {2, Value::bytes(Bytes{0xff})}}).ok());
}

TEST(BodyMap, ReadsKeepingLaterDuplicatesAndDroppingForeignKeys) {
  // {3: 1, "x": 2, -1: 3, h'00': 4, 3: 5, 7: [1]} then a trailing byte
  auto m = read_map(hex("a6 0301 617802 2003 410004 0305 078101 ff"));
  // The head a6 announces six pairs, and reading stops after them, so the final ff does no harm.
  // Key 3 occurs twice and keeps 5; the text, negative and byte string keys are dropped without an
  // error.
  ASSERT_TRUE(m.ok()) << m.error().full();
  const BodyMap expected{{3, Value::uint(5)}, {7, Value::array({Value::uint(1)})}};
  EXPECT_EQ(*m, expected);

  // Indefinite maps and long heads are read too.
  auto indefinite = read_map(hex("bf 1b0000000000000002 f5 ff"));
  ASSERT_TRUE(indefinite.ok());
  EXPECT_EQ(*indefinite, (BodyMap{{2, Value::boolean(true)}}));
  // A key up to 2^64 - 1 is kept.
  auto top = read_map(hex("a1 1bffffffffffffffff 00"));
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top->begin()->first, std::numeric_limits<std::uint64_t>::max());
}

TEST(BodyMap, RefusesNonMapsAndMalformedBodies) {
  // Each of these is well-formed CBOR of another type: two arrays, an integer, an empty text and
  // null. The error therefore has no inner cause from the decoder.
  for (const char* h : {"80", "820102", "01", "60", "f6"}) {
    auto m = read_map(hex(h));
    ASSERT_FALSE(m.ok()) << h;
    EXPECT_EQ(m.error().full(), "tělo zprávy není mapa") << h;
  }
  // In order: a missing pair, a missing value, a text key without a value, a text that is not
  // valid UTF-8, and a reserved head byte.
  for (const char* h : {"a1", "a101", "a16178", "a1 01 62c328", "a1 01 1c"}) {
    auto m = read_map(hex(h));
    ASSERT_FALSE(m.ok()) << h;
    // Two links: the context added by read_map and the decoder's own reason beneath it.
    EXPECT_EQ(m.error().chain().size(), 2u) << h;
    EXPECT_EQ(m.error().message(), "čtení CBOR") << h;
  }
  // 256 nested arrays under the map reach level 257, one too deep. Erasing one of them below
  // leaves 1 + 255 = 256, which is still read.
  Bytes deep(256, 0x81);
  deep.insert(deep.begin(), {0xa1, 0x01});  // the body map is level 1
  deep.push_back(0x00);
  EXPECT_EQ(read_map(deep).error().full(), "čtení CBOR: CBOR je vnořené hlouběji než 256 úrovní");
  deep.erase(deep.begin() + 2);
  EXPECT_TRUE(read_map(deep).ok());
}

// The take functions tell two failures apart: a key that is absent or holds no integer, and an
// integer outside the range of the type. So 4294967296 fails as u32 but passes as u64.
TEST(Accessors, IntegersAndTheirRanges) {
  const BodyMap m{{1, Value::uint(4294967295)},
                  {2, Value::uint(4294967296)},
                  {3, Value::integer(-1)},
                  {4, Value::text("5")},
                  {5, Value::uint(std::numeric_limits<std::uint64_t>::max())},
                  {6, Value(Negative{std::numeric_limits<std::uint64_t>::max()})},
                  {7, Value::floating(1.0)}};
  EXPECT_EQ(take_u32(m, 1).value(), 4294967295u);
  EXPECT_EQ(take_u32(m, 2).error().full(), "klíč 2 není kladné celé číslo");
  EXPECT_EQ(take_u32(m, 3).error().full(), "klíč 3 není kladné celé číslo");
  EXPECT_EQ(take_u32(m, 4).error().full(), "chybí celočíselný klíč 4");
  EXPECT_EQ(take_u32(m, 9).error().full(), "chybí celočíselný klíč 9");
  EXPECT_EQ(take_u64(m, 2).value(), 4294967296u);
  EXPECT_EQ(take_u64(m, 5).value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(take_u64(m, 6).error().full(), "klíč 6 není kladné celé číslo");
  EXPECT_EQ(take_u64(m, 7).error().full(), "chybí celočíselný klíč 7");

  // The defaulted forms turn either failure into 0, so a caller cannot tell a bad value from a
  // real zero.
  EXPECT_EQ(defaulted_u32(m, 1), 4294967295u);
  EXPECT_EQ(defaulted_u32(m, 2), 0u);
  EXPECT_EQ(defaulted_u64(m, 3), 0u);
  EXPECT_EQ(defaulted_u64(m, 2), 4294967296u);
  EXPECT_EQ(defaulted_u64(m, 9), 0u);
}

TEST(Accessors, TextBytesArraysAndFlags) {
  const BodyMap m{{1, Value::text("ahoj")},
                  {2, Value::bytes(Bytes{1, 2})},
                  {3, Value::array({Value::text("a"), Value::uint(1), Value::text("b")})},
                  {4, Value::uint(0)},
                  {5, Value::uint(2)},
                  {6, Value::boolean(true)},
                  {7, Value::integer(-1)},
                  {8, Value::bytes(Bytes{})}};
  EXPECT_EQ(take_text(m, 1).value(), "ahoj");
  EXPECT_EQ(take_text(m, 2).error().full(), "chybí textový klíč 2");
  EXPECT_EQ(take_text(m, 9).error().full(), "chybí textový klíč 9");
  EXPECT_EQ(take_bytes(m, 2).value(), (Bytes{1, 2}));
  EXPECT_EQ(take_bytes(m, 8).value(), Bytes{});
  EXPECT_EQ(take_bytes(m, 1).error().full(), "chybí bajtový klíč 1");
  auto arr = take_array(m, 3);
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->size(), 3u);
  // The pointers are equal, so the result looks into the map and must not be used after the map is
  // gone or changed.
  EXPECT_EQ(arr->data(), m.at(3).as_array().data());  // lent, not copied
  EXPECT_EQ(take_array(m, 1).error().full(), "chybí pole u klíče 1");

  EXPECT_EQ(defaulted_text(m, 1), "ahoj");
  EXPECT_EQ(defaulted_text(m, 2), "");
  EXPECT_EQ(defaulted_bytes(m, 1), Bytes{});
  // Elements that are not text are skipped without an error, so the list may be shorter than the
  // array.
  EXPECT_EQ(text_list(m, 3), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(text_list(m, 1).empty());

  EXPECT_FALSE(int_flag(m, 4));
  // Any integer but zero counts as set here, as 2 does, not just 1.
  EXPECT_TRUE(int_flag(m, 5));
  EXPECT_FALSE(int_flag(m, 6));        // a boolean is not an integer flag
  EXPECT_TRUE(int_flag(m, 6, true));   // ... so the default holds
  EXPECT_TRUE(int_flag(m, 7, true));
  EXPECT_TRUE(int_flag(m, 9, true));
  EXPECT_TRUE(bool_flag(m, 6));
  EXPECT_FALSE(bool_flag(m, 5));       // an integer is not a boolean flag
  EXPECT_FALSE(bool_flag(m, 9));
}

TEST(IdentityTest, FromBytesShortAndDebugForms) {
  EXPECT_EQ(Identity::from_bytes(Bytes(33, 0)).error().full(), "identita má 33 B, očekává se 32");
  EXPECT_EQ(Identity::from_bytes(Bytes{}).error().full(), "identita má 0 B, očekává se 32");
  Bytes raw(32, 0);
  const Bytes start{0x00, 0x01, 0xAB, 0xCD, 0xEF, 0x10};
  std::copy(start.begin(), start.end(), raw.begin());
  // The last byte differs from its zero neighbours, so a form that lost the tail would be noticed.
  raw[31] = 255;
  auto id = Identity::from_bytes(raw);
  ASSERT_TRUE(id.ok());
  // The short form is the first six bytes in lower-case hex, twelve digits; the debug form lists
  // all 32 bytes in decimal.
  EXPECT_EQ(id->short_form(), "0001abcdef10");
  EXPECT_EQ(id->debug(),
            "Identity(0, 1, 171, 205, 239, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
            "0, 0, 0, 0, 0, 0, 0, 0, 255)");
  EXPECT_EQ(Bytes(id->bytes().begin(), id->bytes().end()), raw);
}

TEST(Hex, RoundTripAndRefusals) {
  EXPECT_EQ(to_hex(Bytes{0x00, 0x0a, 0xff}), "000aff");
  // Reading accepts both letter cases, while writing gives lower case.
  EXPECT_EQ(from_hex("000aFF"), (Bytes{0x00, 0x0a, 0xff}));
  EXPECT_EQ(from_hex(""), Bytes{});
  // Refused for an odd number of digits; the two below fail on a character that is no hex digit, a
  // space included.
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_FALSE(from_hex("0 "));
}

}  // namespace
