/*
 * Pins down the service protocol from the outside: the exact bytes of messages, the number and
 * debug text of the kinds, which damaged bodies are refused with which error, and which faults are
 * tolerated. Messages travel through to_frame, read_frame and Message::from_body, or a hand-made
 * map goes straight to from_body where no encoder would write it. Login proofs, the frame size
 * limit, candidate lists and the text form of socket addresses are checked alongside. The tests
 * share no state.
 */
#include "kernel/src/service.hpp"

#include "kernel/src/socket.hpp"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <string>

using kernel::cbor::Value;
using kernel::frame::BodyMap;
using kernel::frame::from_hex;
using kernel::frame::to_hex;
using kernel::service::Address;
using kernel::service::Candidate;
using kernel::service::CandidateKind;
using kernel::service::Identity;
using kernel::service::Message;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The text must be a well-formed socket address, since the result is dereferenced without a check.
Address addr(const std::string& text) { return *kernel::socket::parse_address(text); }
Identity identity_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(b);
  return Identity(raw);
}
kernel::service::Nonce counting_nonce() {
  kernel::service::Nonce n;
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(i);
  return n;
}
std::string hex_frame(const Message& m) {
  auto f = m.to_frame();
  EXPECT_TRUE(f) << fmt::format("{:#}", f.error());
  return f ? to_hex(*f) : "";
}
/// Decodes a whole frame as the reader does.
kernel::Result<Message> decode_frame(const Bytes& frame) {
  // read_frame answers in two layers: no value while the frame is incomplete, otherwise a result
  // with a frame or an error. Both failures are folded into one result for the caller.
  auto f = kernel::service::read_frame(frame);
  if (!f) return kernel::Error("neúplný rámec");
  if (!*f) return f->error();
  return Message::from_body((*f)->kind, (*f)->body);
}
// Skips the frame and encodes just the map, which lets a test send wrong types, missing keys or
// extra keys that no Message could be built with.
kernel::Result<Message> decode_map(std::uint64_t kind, const BodyMap& map) {
  return Message::from_body(kind, *kernel::frame::write_map(map));
}
std::string error_of(const kernel::Result<Message>& r) {
  return r ? std::string("(decoded)") : fmt::format("{:#}", r.error());
}
Value candidate(std::uint64_t kind, const std::string& address) {
  return Value::array({Value::uint(kind), Value::text(address)});
}
Value candidates(std::size_t n) {
  kernel::cbor::Array a;
  for (std::size_t i = 0; i < n; ++i) a.push_back(candidate(1, fmt::format("10.0.0.{}:1", i)));
  return Value::array(a);
}

}  // namespace

TEST(ServiceMessages, Vectors) {
  // A frame is the body length, the kind and then a CBOR map. Here 0x13 is 19 bytes of body: a1
  // opens a map with one entry, 01 is its key, 50 announces 16 bytes, and the nonce follows.
  EXPECT_EQ(hex_frame(Message::Challenge{counting_nonce()}),
            "1300a10150000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(hex_frame(Message::Refresh{}), "0103a0");
  EXPECT_EQ(hex_frame(Message::Notify{"t", kernel::service::Platform::Android,
                                      kernel::service::NotificationKind::Approval}),
            "080ca301617402020302");
  // The address travels as text, 70 announcing its 16 characters. The validity 30 takes two bytes,
  // 18 1e, because CBOR packs only values up to 23 into the first byte.
  EXPECT_EQ(hex_frame(Message::Registered{addr("203.0.113.5:4433"), 30, std::nullopt}),
            "1602a201703230332e302e3131332e353a3434333302181e");
  // Both ends must compute the same 32 bytes, so the fixed digest also pins how the inputs are
  // combined.
  auto proof = kernel::service::compute_hmac("tajne", counting_nonce(), identity_of(0x11),
                                             kernel::service::Role::Server);
  EXPECT_EQ(to_hex(proof), "75e474838fcf705b6cd96febf083c93536505e1c155400cca75c0f6590a4d558");
}

TEST(ServiceMessages, LoginProofCoversRoleAndLongSecrets) {
  auto nonce = counting_nonce();
  auto id = identity_of(0x11);
  auto server = kernel::service::compute_hmac("tajne", nonce, id, kernel::service::Role::Server);
  auto client = kernel::service::compute_hmac("tajne", nonce, id, kernel::service::Role::Client);
  // Only the role differs between the two calls, so a proof made for one side does not hold for
  // the other.
  EXPECT_NE(server, client);
  // A key longer than a block is hashed first: the same proof as its digest.
  std::string long_secret(100, 'k');
  std::array<std::uint8_t, 32> digest;
  gnutls_hash_fast(GNUTLS_DIG_SHA256, long_secret.data(), long_secret.size(), digest.data());
  // The digest goes in with an explicit size, because it may contain a zero byte and a view built
  // from a bare pointer would stop there.
  EXPECT_EQ(kernel::service::compute_hmac(long_secret, nonce, id, kernel::service::Role::Server),
            kernel::service::compute_hmac(
                std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                nonce, id, kernel::service::Role::Server));
}

TEST(ServiceMessages, AddressRequest) {
  // The request is 40 bytes with no length or kind in front: 8 zero bytes, then the 32 bytes of
  // the identity as they are.
  auto request = kernel::service::address_request(identity_of(0x11));
  EXPECT_EQ(to_hex(request), std::string(16, '0') + std::string(64, '1'));
}

TEST(ServiceMessages, EveryMessageRoundTripsWithStableBytes) {
  std::vector<Candidate> list{{CandidateKind::Local, addr("192.168.1.20:4433")},
                              {CandidateKind::Reflexive, addr("[2001:db8::5]:4433")}};
  kernel::service::AllocationId alloc{1, 2, 3, 4, 5, 6, 7, 8};
  // Registered appears with a relay and without one, and ConnectAnswer has no candidates, so
  // absent and empty fields make the trip too.
  std::vector<Message> all{
      Message::Challenge{counting_nonce()},
      Message::Register{1, 0, identity_of(0x11), kernel::service::Role::Server, list,
                        Bytes(32, 0xab)},
      Message::Registered{addr("203.0.113.5:4433"), 30, addr("203.0.113.9:3478")},
      Message::Registered{addr("[2001:db8::1]:1"), 0, std::nullopt},
      Message::Refresh{},
      Message::ConnectRequest{identity_of(0x22), list},
      Message::ConnectOffer{identity_of(0x33), list, alloc, addr("203.0.113.9:3478")},
      Message::ConnectAnswer{{}},
      Message::ConnectResult{list, alloc, addr("203.0.113.9:3478")},
      Message::Bound{addr("203.0.113.7:52000")},
      Message::QuotaStatus{10, 20, 1700000000, true},
      Message::ServiceError{41, "přístup odepřen"},
      Message::Notify{"token", kernel::service::Platform::Ios,
                      kernel::service::NotificationKind::Completed},
  };
  // Runs parallel to the list above: 2 stands twice for the two Registered messages, and 9 is
  // missing because it is unassigned.
  std::vector<std::uint64_t> kinds{0, 1, 2, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12};
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].debug());
    EXPECT_EQ(all[i].kind(), kinds[i]);
    auto frame = *all[i].to_frame();
    EXPECT_EQ(frame, *all[i].to_frame());
    auto back = decode_frame(frame);
    ASSERT_TRUE(back) << error_of(back);
    EXPECT_EQ(*back, all[i]);
  }
}

TEST(ServiceMessages, EveryKindByItsNumber) {
  // Written out apart from the codec's table: the numbers are the wire's.
  const std::pair<std::uint64_t, std::string> table[] = {
      {0, "Challenge"},      {1, "Register"},       {2, "Registered"},  {3, "Refresh"},
      {4, "ConnectRequest"}, {5, "ConnectOffer"},   {6, "ConnectAnswer"}, {7, "ConnectResult"},
      {8, "Bound"},          {10, "QuotaStatus"},   {11, "ServiceError"}, {12, "Notify"},
  };
  // The order matters twice: it follows the table above and also the order of alternatives in
  // Message::v, whose index is compared below.
  const std::vector<Message> all{
      Message::Challenge{},     Message::Register{1, 0, identity_of(1)}, Message::Registered{addr("1.2.3.4:5")},
      Message::Refresh{},       Message::ConnectRequest{identity_of(2)},
      Message::ConnectOffer{identity_of(3), {}, {}, addr("1.2.3.4:5")},
      Message::ConnectAnswer{}, Message::ConnectResult{{}, {}, addr("1.2.3.4:5")},
      Message::Bound{addr("1.2.3.4:5")}, Message::QuotaStatus{}, Message::ServiceError{},
      Message::Notify{},
  };
  ASSERT_EQ(std::size(table), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& [number, name] = table[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(all[i].kind(), number);
    auto frame = kernel::service::read_frame(*all[i].to_frame());
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ((**frame).kind, number);
    auto back = Message::from_body(number, (**frame).body);
    ASSERT_TRUE(back) << error_of(back);
    // Index and number part ways after Bound: QuotaStatus is alternative 9 but kind 10.
    EXPECT_EQ(back->v.index(), i);
    EXPECT_TRUE(back->debug().starts_with(name)) << back->debug();
  }
  // 9 is the gap, 13 the first number past the end, and the largest 64-bit value shows that the
  // kind reaches the error text without being narrowed.
  for (std::uint64_t unassigned : {std::uint64_t{9}, std::uint64_t{13}, ~std::uint64_t{0}})
    EXPECT_EQ(error_of(Message::from_body(unassigned, *kernel::frame::write_map(BodyMap{}))),
              fmt::format("neznámý typ zprávy {}", unassigned));
}

TEST(ServiceMessages, DebugForms) {
  std::vector<std::pair<Message, std::string>> cases{
      {Message::Bound{addr("203.0.113.7:52000")}, "Bound { address: 203.0.113.7:52000 }"},
      {Message::Refresh{}, "Refresh"},
      {Message::Registered{addr("203.0.113.5:4433"), 30, std::nullopt},
       "Registered { reflexive: 203.0.113.5:4433, validity_s: 30, relay: None }"},
      {Message::Registered{addr("[::1]:1"), 0, addr("1.2.3.4:5")},
       "Registered { reflexive: [::1]:1, validity_s: 0, relay: Some(1.2.3.4:5) }"},
      {Message::ServiceError{41, "a \"b\""}, "ServiceError { code: 41, description: \"a \\\"b\\\"\" }"},
      {Message::QuotaStatus{1, 2, 3, false},
       "QuotaStatus { used_b: 1, remaining_b: 2, renews_unix: 3, exhausted: false }"},
      {Message::Notify{"t", kernel::service::Platform::Android,
                       kernel::service::NotificationKind::Approval},
       "Notify { token: \"t\", platform: Android, kind: Approval }"},
      {Message::ConnectResult{{{CandidateKind::Reflexive, addr("1.2.3.4:5")}},
                              {1, 2, 3, 4, 5, 6, 7, 8},
                              addr("5.6.7.8:9")},
       "ConnectResult { candidates: [Candidate { kind: Reflexive, address: 1.2.3.4:5 }], "
       "allocation: [1, 2, 3, 4, 5, 6, 7, 8], relay: 5.6.7.8:9 }"},
  };
  for (auto& [m, text] : cases) {
    EXPECT_EQ(m.debug(), text);
    EXPECT_EQ(fmt::format("{:?}", m), text);
  }
  auto offer = Message::ConnectOffer{identity_of(1), {}, {}, addr("1.1.1.1:1")};
  EXPECT_EQ(Message(offer).debug().substr(0, 43), "ConnectOffer { client: Identity(1, 1, 1, 1,");
  EXPECT_EQ(fmt::format("{}", kernel::service::Role::Client), "Client");
}

TEST(ServiceMessages, DecodingErrors) {
  Value id = Value::bytes(Bytes(32, 1));
  Value alloc = Value::bytes(Bytes(8, 1));
  Value relay = Value::text("1.2.3.4:5");
  struct Case {
    std::uint64_t kind;
    BodyMap map;
    std::string error;
  };
  // Apart from the unassigned kinds, each map is valid up to the field under test, and the
  // expected text shows the order of checks: Register with -1 under key 1 complains about key 1
  // although keys 2 to 6 are missing too. A candidate list of the wrong type reads the same as a
  // missing one.
  std::vector<Case> cases{
      {9, {}, "neznámý typ zprávy 9"},
      {13, {{1, Value::uint(1)}}, "neznámý typ zprávy 13"},
      {0, {{1, Value::bytes(Bytes(15, 0))}}, "nonce nemá 16 B"},
      {0, {}, "chybí bajtový klíč 1"},
      {5, {{1, id}, {2, candidates(0)}, {3, Value::bytes(Bytes(7, 0))}, {4, relay}},
       "allocation_id má 7 B, očekává se 8"},
      {5, {{1, Value::bytes(Bytes(31, 0))}, {2, candidates(0)}, {3, alloc}, {4, relay}},
       "identita má 31 B, očekává se 32"},
      {5, {{1, id}, {2, candidates(0)}, {3, alloc}, {4, Value::text("relay.example:1")}},
       "adresa relay: neplatná adresa soketu \"relay.example:1\""},
      {1,
       {{1, Value::uint(1)}, {2, Value::uint(0)}, {3, id}, {4, Value::uint(3)},
        {5, candidates(0)}, {6, Value::bytes(Bytes{})}},
       "neznámá role 3"},
      {1, {{1, Value::integer(-1)}}, "klíč 1 není kladné celé číslo"},
      {2, {{2, Value::uint(1)}}, "chybí textový klíč 1"},
      {2, {{1, Value::text("::1:5")}, {2, Value::uint(1)}},
       "reflexivní adresa: neplatná adresa soketu \"::1:5\""},
      {8, {{1, Value::text("1.2.3.4")}}, "adresa v Bound: neplatná adresa soketu \"1.2.3.4\""},
      {6, {}, "chybí pole u klíče 1"},
      {6, {{1, Value::text("x")}}, "chybí pole u klíče 1"},
      {6, {{1, candidates(9)}}, "ohlášeno 9 kandidátů, mez je 8"},
      {6, {{1, Value::array({Value::uint(1)})}}, "kandidát není pole"},
      {6, {{1, Value::array({Value::array({Value::uint(1)})})}}, "kandidát má málo prvků"},
      {6, {{1, Value::array({Value::array({Value::text("1"), relay})})}},
       "druh kandidáta není číslo"},
      {6, {{1, Value::array({candidate(3, "1.2.3.4:5")})}}, "neznámý druh kandidáta"},
      {6, {{1, Value::array({Value::array({Value::integer(-1), relay})})}},
       "neznámý druh kandidáta"},
      {6, {{1, Value::array({Value::array({Value::uint(1), Value::uint(5)})})}},
       "adresa kandidáta není text"},
      {6, {{1, Value::array({candidate(1, "localhost:5")})}},
       "adresa kandidáta: neplatná adresa soketu \"localhost:5\""},
      {12, {{2, Value::uint(2)}}, "chybí textový klíč 1"},
  };
  for (auto& c : cases) EXPECT_EQ(error_of(decode_map(c.kind, c.map)), c.error) << c.error;

  // The map is read before the kind is looked at.
  EXPECT_EQ(error_of(Message::from_body(9, Bytes{0x01})), "tělo zprávy není mapa");
  // 0xff is CBOR's break code, which cannot start an item, so reading fails before the kind
  // matters: Refresh (3) and the unassigned 9 give the same error.
  EXPECT_EQ(error_of(Message::from_body(3, Bytes{0xff})),
            error_of(Message::from_body(9, Bytes{0xff})));
}

TEST(ServiceMessages, LenientFields) {
  auto notify = [](BodyMap map) {
    map.emplace(1, Value::text("t"));
    return *decode_map(12, map)->get_if<Message::Notify>();
  };
  // 2 is the number for Android. An unknown 7, a missing field and the text "2" each fall back to
  // Ios instead of failing the message.
  EXPECT_EQ(notify({{2, Value::uint(7)}}).platform, kernel::service::Platform::Ios);
  EXPECT_EQ(notify({}).platform, kernel::service::Platform::Ios);
  EXPECT_EQ(notify({{2, Value::text("2")}}).platform, kernel::service::Platform::Ios);
  EXPECT_EQ(notify({{2, Value::uint(2)}, {3, Value::uint(2)}}).kind,
            kernel::service::NotificationKind::Approval);
  EXPECT_EQ(notify({{3, Value::integer(-2)}}).kind, kernel::service::NotificationKind::Completed);

  // Key 4 holds the number 1 rather than a CBOR boolean, and that does not count as true.
  auto quota = decode_map(10, {{1, Value::uint(1)}, {2, Value::uint(2)}, {3, Value::uint(3)},
                               {4, Value::uint(1)}});
  EXPECT_FALSE(quota->get_if<Message::QuotaStatus>()->exhausted);

  auto error = decode_map(11, {{1, Value::uint(41)}});
  EXPECT_EQ(error->get_if<Message::ServiceError>()->description, "");
  // 32-bit fields keep the low bits of a wider value.
  auto error_wide = decode_map(11, {{1, Value::uint((1ull << 32) + 41)}, {2, Value::uint(5)}});
  // 4294967296 + 41 leaves 41. The number under key 2, where the description belongs, does not
  // fail the message.
  EXPECT_EQ(error_wide->get_if<Message::ServiceError>()->code, 41u);

  // Several tolerances in one message: a version of 2^32 + 1 that is cut to 1, exactly 8
  // candidates, 3 bytes under key 6 where the round trip above sends 32, and an unknown key 99
  // that is skipped.
  auto reg = decode_map(1, {{1, Value::uint((1ull << 32) + 1)}, {2, Value::uint(0)},
                            {3, Value::bytes(Bytes(32, 1))}, {4, Value::uint(1)},
                            {5, candidates(8)}, {6, Value::bytes(Bytes(3, 1))}, {99, Value::null()}});
  ASSERT_TRUE(reg) << error_of(reg);
  EXPECT_EQ(reg->get_if<Message::Register>()->version_major, 1u);
  EXPECT_EQ(reg->get_if<Message::Register>()->candidates.size(), 8u);

  // An unusable relay in Registered is taken as no relay, whereas in ConnectOffer a bad relay
  // address refuses the whole message.
  for (Value relay : {Value::text("not an address"), Value::uint(5)}) {
    auto r = decode_map(2, {{1, Value::text("1.2.3.4:5")}, {2, Value::uint(30)}, {3, relay}});
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(r->get_if<Message::Registered>()->relay, std::nullopt);
  }
  // Without a relay the body holds exactly keys 1 and 2.
  auto body = kernel::frame::read_map(
      (*kernel::service::read_frame(
           *Message(Message::Registered{addr("1.2.3.4:5"), 1, std::nullopt}).to_frame()))
          ->body);
  // This matches the a2 map header in the Registered vector: an absent relay is left out rather
  // than written as null.
  EXPECT_EQ(body->size(), 2u);

  // The first candidate has a third element and would pass; the second is empty, and that one
  // alone refuses the whole list.
  auto answer = decode_map(6, {{1, Value::array({Value::array({Value::uint(2),
                                                               Value::text("[2001:db8::5]:4433"),
                                                               Value::text("extra")}),
                                                 Value::array({})})}});
  EXPECT_EQ(error_of(answer), "kandidát má málo prvků");
  answer = decode_map(6, {{1, Value::array({Value::array({Value::uint(2),
                                                          Value::text("[2001:db8::5]:4433"),
                                                          Value::text("extra")})})}});
  ASSERT_TRUE(answer) << error_of(answer);
  auto& c = answer->get_if<Message::ConnectAnswer>()->candidates.at(0);
  EXPECT_EQ(c.kind, CandidateKind::Reflexive);
  EXPECT_TRUE(c.address.address().is_v6());
  EXPECT_EQ(decode_map(6, {{1, Value::array({})}})->get_if<Message::ConnectAnswer>()->candidates,
            std::vector<Candidate>{});
}

TEST(ServiceMessages, FrameLimit) {
  // The zero bytes of the body are no CBOR map, which does not matter because read_frame only
  // splits the body off.
  auto frame_of_size = [](std::size_t body_size) {
    Bytes frame;
    EXPECT_TRUE(kernel::frame::write_varint(body_size, frame));
    EXPECT_TRUE(kernel::frame::write_varint(3, frame));
    frame.resize(frame.size() + body_size, 0);
    return frame;
  };
  auto at_limit = frame_of_size(65536);
  auto r = kernel::service::read_frame(at_limit);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->used, at_limit.size());
  // Only the prefix is needed to refuse an over-limit body.
  auto over = frame_of_size(65537);
  over.resize(5);
  r = kernel::service::read_frame(over);
  // The value is present and holds an error. An empty value would mean that more bytes are needed,
  // and a reader would go on collecting a body it can never accept.
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(fmt::format("{:#}", r->error()), "rámec hlásí tělo 65537 B, mez je 65536 B");
  at_limit.pop_back();
  EXPECT_FALSE(kernel::service::read_frame(at_limit));
}

TEST(ServiceCandidates, WithGuessAvoidsDuplicates) {
  auto local = kernel::service::local_candidates(4433);
  ASSERT_FALSE(local.empty());
  EXPECT_EQ(local.back(), (Candidate{CandidateKind::Local, addr("127.0.0.1:4433")}));
  EXPECT_LE(local.size(), 2u);

  auto guessed = kernel::service::candidates_with_guess(
      4433, boost::asio::ip::make_address("203.0.113.5"));
  ASSERT_EQ(guessed.size(), local.size() + 1);
  EXPECT_EQ(guessed.back(), (Candidate{CandidateKind::Reflexive, addr("203.0.113.5:4433")}));
  // The guess equals the loopback entry in address and port. Its kind would be Reflexive instead
  // of Local, yet no second entry appears.
  auto same = kernel::service::candidates_with_guess(4433,
                                                     boost::asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(same, local);
}

TEST(SocketAddress, ParsesOnlyTheTextForm) {
  for (std::string good : {"127.0.0.1:4433", "0.0.0.0:0", "[::1]:65535", "[2001:db8::5]:4433",
                           "[::ffff:1.2.3.4]:1"}) {
    auto a = kernel::socket::parse_address(good);
    ASSERT_TRUE(a) << good;
    EXPECT_EQ(kernel::socket::format_address(*a), good);
  }
  // Port 65536 is one past the maximum, and a sign, a blank, a leading zero, a zone or brackets
  // around IPv4 are refused too. "::1:5" could also be a bare IPv6 address, so IPv6 needs its
  // brackets.
  for (std::string bad : {"", ":1", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:+1",
                          "1.2.3.4: 1", "localhost:1", "::1:5", "[::1]", "[1.2.3.4]:1",
                          "1.2.3:4", "[fe80::1%1]:4", "01.2.3.4:1", "1.2.3.4:123456"}) {
    auto a = kernel::socket::parse_address(bad);
    EXPECT_FALSE(a) << bad;
    if (!a) {
      EXPECT_EQ(a.error().message(), fmt::format("neplatná adresa soketu \"{}\"", bad));
    }
  }
}
