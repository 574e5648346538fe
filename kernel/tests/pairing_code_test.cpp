// Pairing codes: text form, white space, base64url edge cases and error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/src/messages/messages.hpp"

namespace {

using kernel::cbor::Value;
using kernel::messages::BodyMap;
using kernel::messages::Bytes;
using kernel::messages::PairingCode;

// Checks that a PairingCode survives encode followed by decode, and that broken texts fail with a
// fixed message. The round-trip tests start from sample() and change single fields. Tests of bad
// fields go through code_of_map instead: it turns a CBOR map with integer keys straight into text,
// so a key can be dropped or hold the wrong type, which a PairingCode value cannot express.
// error_of then reduces each outcome to one string that a table can hold.
PairingCode sample() {
  PairingCode c;
  c.version = 1;
  c.server_fingerprint = std::string(64, 'a');
  c.address = "203.0.113.7:4433";
  // The last two bytes are above 0x7f, so the secret has to travel as raw bytes and not as ASCII
  // text.
  c.secret = Bytes{'t', 'a', 'j', 'n', 0xc3, 0xa9};
  c.token = Bytes(32, 0x5a);
  c.expires_unix = 1700000600;
  c.server_name = "pracovna";
  c.service_fingerprint = std::string(64, 'b');
  return c;
}

// Success becomes "(ok)", so accepted and refused texts can stand in the same table of expected
// strings.
std::string error_of(std::string_view text) {
  auto r = PairingCode::decode(text);
  return r.ok() ? std::string("(ok)") : fmt::format("{:#}", r.error());
}

/// The text of a code whose CBOR map is `m`, encoded like `encode` does.
std::string code_of_map(const BodyMap& m) {
  // An independent base64url, so a fault in the code's own one is not mirrored here.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  Bytes body = kernel::frame::write_map(m).value();
  std::string out = "tapair:1:";
  // High bits shifted out of the 32-bit accumulator do no harm: at most 4 bits wait between bytes,
  // so only the low 12 bits are ever read.
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto byte : body) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      out += kAlphabet[(acc >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  // Left-over bits are padded with zeros on the right. The single byte 0xa0 gives index 0xa0 >> 2
  // = 40, 'o', and its last two bits, shifted left by 4, give index 0, 'A'.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// Decode accepts this map as it stands, so an error in a case comes from the keys that case
// removed or changed.
BodyMap full_map() {
  return {{1, Value::uint(1)},        {2, Value::text("fp")},      {3, Value::text("addr")},
          {4, Value::bytes(Bytes{})}, {5, Value::bytes(Bytes{1})}, {6, Value::uint(9)},
          {7, Value::text("name")},   {8, Value::text("")}};
}

// The exact texts are pinned because a round trip alone would still pass if encode and decode
// changed in the same way.
TEST(PairingCode, KnownTextForms) {
  PairingCode empty;
  empty.version = 1;
  EXPECT_EQ(empty.encode().value(), "tapair:1:qAEBAmADYARABUAGAAdgCGA");

  PairingCode small;
  small.version = 1;
  small.server_fingerprint = "f";
  small.address = "h:";
  small.secret = Bytes{'s'};
  small.token = Bytes{1, 2};
  small.expires_unix = 1700000000;
  small.server_name = "n";
  small.service_fingerprint = "g";
  EXPECT_EQ(small.encode().value(), "tapair:1:qAEBAmFmA2JoOgRBcwVCAQIGGmVT8QAHYW4IYWc");
  EXPECT_EQ(PairingCode::decode("tapair:1:qAEBAmFmA2JoOgRBcwVCAQIGGmVT8QAHYW4IYWc").value(), small);
}

TEST(PairingCode, RoundTripsWithEveryTailLength) {
  // Token lengths 0 to 5 move the body through all three base64 tail sizes.
  for (std::size_t n = 0; n < 6; ++n) {
    PairingCode c = sample();
    c.token = Bytes(n, static_cast<std::uint8_t>(0xf0 + n));
    auto text = c.encode();
    ASSERT_TRUE(text.ok());
    EXPECT_TRUE(text->starts_with("tapair:1:"));
    // Encode must leave the padding out, since decode refuses '=' as a forbidden character.
    EXPECT_EQ(text->find('='), std::string::npos);
    auto back = PairingCode::decode(*text);
    ASSERT_TRUE(back.ok()) << fmt::format("{:#}", back.error());
    EXPECT_EQ(*back, c);
  }
  PairingCode bare = sample();
  // Empty fields must come back empty and not be reported as missing keys.
  bare.secret.clear();
  bare.service_fingerprint.clear();
  EXPECT_EQ(PairingCode::decode(bare.encode().value()).value(), bare);
}

TEST(PairingCode, WhiteSpaceAnywhereIsIgnored) {
  std::string text = sample().encode().value();
  std::string spaced;
  const char* gaps[] = {" ",        "\n",           "\t",           "\r\n",
                        "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8", "\xe2\x80\x83",
                        "\x0b",     "\x0c",         "\xc2\x85",     "\xe1\x9a\x80"};
  // The gaps repeat after twelve characters, and the text is longer than that, so each one is
  // used. Several are multi-byte UTF-8 characters, which decode must drop whole.
  for (std::size_t i = 0; i < text.size(); ++i) {
    spaced += text[i];
    spaced += gaps[i % std::size(gaps)];
  }
  EXPECT_EQ(PairingCode::decode(spaced).value(), sample());
  // The prefix "tapair:1:" is 9 characters long, so substr(9) is the bare body.
  EXPECT_EQ(PairingCode::decode("  ta pair : 1 :" + text.substr(9) + "\n").value(), sample());
}

TEST(PairingCode, SchemeAndCharacterErrors) {
  // The body is valid on its own, so in the cases that use it only the altered prefix or the added
  // character can cause the error.
  std::string body = sample().encode().value().substr(9);
  struct Case {
    std::string text;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"TAPAIR:1:" + body, "párovací kód nemá očekávané schéma"},
      {"tapair:2:" + body, "párovací kód nemá očekávané schéma"},
      {"tapair:1", "párovací kód nemá očekávané schéma"},
      {"", "párovací kód nemá očekávané schéma"},
      {"tapair:1:" + body + "=", "nepovolený znak v párovacím kódu"},
      {"tapair:1:" + body + "==", "nepovolený znak v párovacím kódu"},
      {"tapair:1:+" + body, "nepovolený znak v párovacím kódu"},
      {"tapair:1:/" + body, "nepovolený znak v párovacím kódu"},
      {"tapair:1:" + body + "é", "nepovolený znak v párovacím kódu"},
      {"tapair:1:" + body + ":", "nepovolený znak v párovacím kódu"},
      {"tapair:1:gA", "tělo zprávy není mapa"},
      {"tapair:1:oA", "chybí celočíselný klíč 1"},
      // The unused low bits of the final group are not checked.
      {"tapair:1:oB", "chybí celočíselný klíč 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.expected) << c.text;
  // An empty body passes the scheme check and fails only when CBOR is read.
  EXPECT_TRUE(error_of("tapair:1:").starts_with("čtení CBOR")) << error_of("tapair:1:");
}

TEST(PairingCode, LoneFinalCharacterGivesNoByte) {
  std::string text = "tapair:1:qAEBAmADYARABUAGAAdheAhg";  // 18-byte body, 24 characters
  auto base = PairingCode::decode(text).value();
  EXPECT_EQ(base.server_name, "x");
  // The 25th character carries 6 bits, too few for a byte, so the decoded body is unchanged.
  EXPECT_EQ(PairingCode::decode(text + "A").value(), base);
}

TEST(PairingCode, FieldErrorsNameTheFirstBadKey) {
  auto without = [](std::initializer_list<std::uint64_t> keys) {
    BodyMap m = full_map();
    for (auto k : keys) m.erase(k);
    return m;
  };
  // Replaces the value of a key in the map, or adds the key if it is new, as with 9.
  auto with = [](std::uint64_t key, Value v) {
    BodyMap m = full_map();
    m[key] = std::move(v);
    return m;
  };
  // Key 7 is optional: without it the name is empty, and a value of the wrong type under it is
  // accepted too.
  auto no_name = PairingCode::decode(code_of_map(without({7})));
  ASSERT_TRUE(no_name.ok());
  EXPECT_EQ(no_name->server_name, "");
  EXPECT_EQ(no_name->token, Bytes{1});

  struct Case {
    BodyMap map;
    std::string expected;
  };
  // Keys are checked in ascending order, whatever order they were removed in: without 5, 3 and 8
  // the error names 3. For key 1, 2^32 is one more than an unsigned 32-bit number can hold.
  std::vector<Case> cases = {
      {without({8}), "chybí textový klíč 8"},
      {with(5, Value::text("tok")), "chybí bajtový klíč 5"},
      {with(6, Value::integer(-1)), "klíč 6 není kladné celé číslo"},
      {with(6, Value::text("9")), "chybí celočíselný klíč 6"},
      {with(1, Value::uint(1ull << 32)), "klíč 1 není kladné celé číslo"},
      {with(2, Value::bytes(Bytes{1})), "chybí textový klíč 2"},
      {without({5, 3, 8}), "chybí textový klíč 3"},
      {without({4, 6}), "chybí bajtový klíč 4"},
      {with(7, Value::uint(7)), "(ok)"},
      {with(9, Value::text("newer field")), "(ok)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(code_of_map(c.map)), c.expected);
}

// The version field is separate from the 1 in the prefix: version 7 round-trips, while a text
// starting with "tapair:2:" is refused.
TEST(PairingCode, NeitherVersionNorTokenLengthIsChecked) {
  PairingCode c = sample();
  c.version = 7;
  c.token = Bytes{};
  c.expires_unix = 0;
  EXPECT_EQ(PairingCode::decode(c.encode().value()).value(), c);
}

}  // namespace
