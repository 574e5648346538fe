/*
 * Encodes signalling messages into frames, decodes them back, and runs the client's end of the
 * signalling connection on that codec. An outgoing message passes through `body_of` to a map with
 * integer keys and then into a frame; an incoming body passes through `from_body` to `decode`,
 * which checks the fields before a `Message` exists. `ServiceClient::connect` opens an endpoint,
 * accepts the control stream, answers the challenge with an HMAC and starts the refresh ticker
 * only once registered. From then on a writer task drains the outgoing queue and a reader task
 * fills the incoming one, so callers deal with queues and not with the stream. What has to be
 * ended sits in one shared `State`, whose `shut` serves failed logins and the client's destructor
 * alike.
 */
#include "kernel/src/service.hpp"

#include "kernel/src/identity.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/socket.hpp"

#include <gnutls/crypto.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <limits>

namespace kernel::service {

using cbor::Value;
using frame::BodyMap;

namespace {

using messages::detail::Overloaded;

// Drops the upper half without an error: 4294967297 (2^32 + 1) becomes 1.
constexpr std::uint32_t low32(std::uint64_t x) { return static_cast<std::uint32_t>(x); }

// --- encoding --------------------------------------------------------------

Value address_value(const Address& a) { return Value::text(socket::format_address(a)); }
// An empty list still gives an empty array, so the key is present in the body either way.
Value candidates_value(const std::vector<Candidate>& list) {
  cbor::Array a;
  a.reserve(list.size());
  for (const auto& c : list) a.push_back(c.to_value());
  return Value::array(std::move(a));
}
// The length N is fixed by the type here, but has to be checked at run time on the way back in
// `decode`.
template <std::size_t N>
Value bytes_value(const std::array<std::uint8_t, N>& b) {
  return Value::bytes(std::span<const std::uint8_t>(b));
}

// The map keys are the wire format: `decode` reads the same numbers, so the two must change
// together. There is no catch-all lambda, so a new alternative of the variant does not compile
// until it gets a body here.
BodyMap body_of(const Message::Variant& v) {
  return std::visit(
      Overloaded{
          [](const Message::Challenge& m) { return BodyMap{{1, bytes_value(m.nonce)}}; },
          [](const Message::Register& m) {
            return BodyMap{{1, Value::uint(m.version_major)},
                           {2, Value::uint(m.version_minor)},
                           {3, bytes_value(m.identity.bytes())},
                           {4, Value::uint(static_cast<std::uint64_t>(m.role))},
                           {5, candidates_value(m.candidates)},
                           {6, Value::bytes(m.hmac)}};
          },
          [](const Message::Registered& m) {
            // Key 3 is written only when there is a relay; its absence is how the other side
            // learns that there is none.
            BodyMap map{{1, address_value(m.reflexive)}, {2, Value::uint(m.validity_s)}};
            if (m.relay) map.emplace(3, address_value(*m.relay));
            return map;
          },
          [](const Message::Refresh&) { return BodyMap{}; },
          [](const Message::ConnectRequest& m) {
            return BodyMap{{1, bytes_value(m.target.bytes())}, {2, candidates_value(m.candidates)}};
          },
          [](const Message::ConnectOffer& m) {
            return BodyMap{{1, bytes_value(m.client.bytes())},
                           {2, candidates_value(m.candidates)},
                           {3, bytes_value(m.allocation)},
                           {4, address_value(m.relay)}};
          },
          [](const Message::ConnectAnswer& m) {
            return BodyMap{{1, candidates_value(m.candidates)}};
          },
          [](const Message::ConnectResult& m) {
            return BodyMap{{1, candidates_value(m.candidates)},
                           {2, bytes_value(m.allocation)},
                           {3, address_value(m.relay)}};
          },
          [](const Message::Bound& m) { return BodyMap{{1, address_value(m.address)}}; },
          [](const Message::QuotaStatus& m) {
            return BodyMap{{1, Value::uint(m.used_b)},
                           {2, Value::uint(m.remaining_b)},
                           {3, Value::uint(m.renews_unix)},
                           {4, Value::boolean(m.exhausted)}};
          },
          [](const Message::ServiceError& m) {
            return BodyMap{{1, Value::uint(m.code)}, {2, Value::text(m.description)}};
          },
          [](const Message::Notify& m) {
            return BodyMap{{1, Value::text(m.token)},
                           {2, Value::uint(static_cast<std::uint64_t>(m.platform))},
                           {3, Value::uint(static_cast<std::uint64_t>(m.kind))}};
          },
      },
      v);
}

// --- decoding --------------------------------------------------------------

Result<Address> take_address(const BodyMap& map, std::uint64_t key, const char* context) {
  // A missing or non-text field fails here with the error of `take_text`; only an address that
  // does not parse gets `context`, which names the field concerned.
  auto text = TARVO_TRY(frame::take_text(map, key));
  return socket::parse_address(text).context(context);
}
Result<Identity> take_identity(const BodyMap& map, std::uint64_t key) {
  auto bytes = TARVO_TRY(frame::take_bytes(map, key));
  return Identity::from_bytes(bytes);
}
Result<AllocationId> take_allocation(const BodyMap& map, std::uint64_t key) {
  auto bytes = TARVO_TRY(frame::take_bytes(map, key));
  // Must come before the copy, which reads 8 bytes however many arrived.
  if (bytes.size() != 8) return Error::format("allocation_id má {} B, očekává se 8", bytes.size());
  AllocationId id;
  std::copy_n(bytes.begin(), 8, id.begin());
  return id;
}
/// 2 gives the second variant; anything else, or nothing, the first.
std::uint64_t lenient_choice(const BodyMap& map, std::uint64_t key) {
  // The type is tested before `as_unsigned` is used. A stored 2 gives 2; a stored 1 or 7, a text
  // or a missing key gives 1, so such a field cannot make the message fail.
  auto it = map.find(key);
  return it != map.end() && it->second.is_unsigned() && it->second.as_unsigned() == 2 ? 2 : 1;
}

/// The frame kind of message `A`.
template <class A>
constexpr std::uint64_t number_of() {
  // Being a constant expression, this can label the cases in `decode`; two messages with the same
  // number would be duplicate labels and not compile.
  return messages::kind_of<Message, A>();
}

// The first required field that fails ends the decoding with its error, so a message comes back
// whole or not at all. Keys that a case does not ask for are not looked at here.
Result<Message> decode(std::uint64_t kind, const BodyMap& map) {
  switch (kind) {
    case number_of<Message::Challenge>(): {
      auto nonce = TARVO_TRY(frame::take_bytes(map, 1));
      // The length must be exact: the copy below reads 16 bytes, and `compute_hmac` places the
      // identity right behind them.
      if (nonce.size() != 16) return Error("nonce nemá 16 B");
      Message::Challenge m;
      std::copy_n(nonce.begin(), 16, m.nonce.begin());
      return Message(m);
    }
    case number_of<Message::Register>(): {
      Message::Register m;
      m.version_major = low32(TARVO_TRY(frame::take_u64(map, 1)));
      m.version_minor = low32(TARVO_TRY(frame::take_u64(map, 2)));
      m.identity = TARVO_TRY(take_identity(map, 3));
      // The inner step fetches the number, the outer one turns it into a role. Unlike the choices
      // in Notify, an unknown role rejects the whole message.
      m.role = TARVO_TRY(role_from_u64(TARVO_TRY(frame::take_u64(map, 4))));
      m.candidates = TARVO_TRY(candidates_from_value(map, 5));
      m.hmac = TARVO_TRY(frame::take_bytes(map, 6));
      return Message(std::move(m));
    }
    case number_of<Message::Registered>(): {
      Message::Registered m;
      m.reflexive = TARVO_TRY(take_address(map, 1, "reflexivní adresa"));
      m.validity_s = low32(TARVO_TRY(frame::take_u64(map, 2)));
      // A relay address that is missing or unreadable means no relay.
      auto it = map.find(3);
      if (it != map.end() && it->second.is_text())
        if (auto relay = socket::parse_address(it->second.as_text())) m.relay = *relay;
      return Message(m);
    }
    case number_of<Message::Refresh>():
      return Message(Message::Refresh{});
    case number_of<Message::ConnectRequest>(): {
      Message::ConnectRequest m;
      m.target = TARVO_TRY(take_identity(map, 1));
      m.candidates = TARVO_TRY(candidates_from_value(map, 2));
      return Message(std::move(m));
    }
    case number_of<Message::ConnectOffer>(): {
      Message::ConnectOffer m;
      m.client = TARVO_TRY(take_identity(map, 1));
      m.candidates = TARVO_TRY(candidates_from_value(map, 2));
      m.allocation = TARVO_TRY(take_allocation(map, 3));
      m.relay = TARVO_TRY(take_address(map, 4, "adresa relay"));
      return Message(std::move(m));
    }
    case number_of<Message::ConnectAnswer>():
      return Message(Message::ConnectAnswer{TARVO_TRY(candidates_from_value(map, 1))});
    case number_of<Message::ConnectResult>(): {
      Message::ConnectResult m;
      m.candidates = TARVO_TRY(candidates_from_value(map, 1));
      m.allocation = TARVO_TRY(take_allocation(map, 2));
      m.relay = TARVO_TRY(take_address(map, 3, "adresa relay"));
      return Message(std::move(m));
    }
    case number_of<Message::Bound>():
      return Message(Message::Bound{TARVO_TRY(take_address(map, 1, "adresa v Bound"))});
    case number_of<Message::QuotaStatus>(): {
      Message::QuotaStatus m;
      m.used_b = TARVO_TRY(frame::take_u64(map, 1));
      m.remaining_b = TARVO_TRY(frame::take_u64(map, 2));
      m.renews_unix = TARVO_TRY(frame::take_u64(map, 3));
      // There is no error to pass on here: unlike the three numbers above, this flag cannot make
      // the message fail.
      m.exhausted = frame::bool_flag(map, 4);
      return Message(m);
    }
    case number_of<Message::ServiceError>(): {
      Message::ServiceError m;
      m.code = low32(TARVO_TRY(frame::take_u64(map, 1)));
      // The code is required but the description is not, so a refusal without a text still reaches
      // the caller.
      m.description = frame::defaulted_text(map, 2);
      return Message(std::move(m));
    }
    case number_of<Message::Notify>(): {
      Message::Notify m;
      m.token = TARVO_TRY(frame::take_text(map, 1));
      m.platform = static_cast<Platform>(lenient_choice(map, 2));
      m.kind = static_cast<NotificationKind>(lenient_choice(map, 3));
      return Message(std::move(m));
    }
    default:
      // In `read_messages` this error only skips the message, so a kind unknown to this side does
      // not end the link.
      return Error::format("neznámý typ zprávy {}", kind);
  }
}

// --- debug forms -----------------------------------------------------------

std::string show(const std::string& s) { return fmt::format("{:?}", s); }
std::string show(const Address& a) { return socket::format_address(a); }
std::string show(const Identity& i) { return i.debug(); }
// Takes the nonce, the allocation and the HMAC alike and prints bytes as decimal numbers: 1 and
// 255 give `[1, 255]`.
std::string show(std::span<const std::uint8_t> b) { return fmt::format("[{}]", fmt::join(b, ", ")); }
std::string show(const std::vector<Candidate>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i].debug();
  }
  return out + ']';
}
std::string show(const std::optional<Address>& a) {
  return a ? fmt::format("Some({})", show(*a)) : std::string("None");
}

/// What follows the message's name in its debug form.
std::string fields_of(const Message::Variant& v) {
  // Each text starts with a space because `Message::debug` puts the name directly before it;
  // Refresh has no fields and adds nothing. Doubled braces are how fmt writes a single one.
  return std::visit(
      Overloaded{
          [](const Message::Challenge& m) {
            return fmt::format(" {{ nonce: {} }}", show(m.nonce));
          },
          [](const Message::Register& m) {
            return fmt::format(
                " {{ version_major: {}, version_minor: {}, identity: {}, role: {}, "
                "candidates: {}, hmac: {} }}",
                m.version_major, m.version_minor, show(m.identity), name_of(m.role),
                show(m.candidates), show(m.hmac));
          },
          [](const Message::Registered& m) {
            return fmt::format(" {{ reflexive: {}, validity_s: {}, relay: {} }}",
                               show(m.reflexive), m.validity_s, show(m.relay));
          },
          [](const Message::Refresh&) { return std::string(); },
          [](const Message::ConnectRequest& m) {
            return fmt::format(" {{ target: {}, candidates: {} }}", show(m.target),
                               show(m.candidates));
          },
          [](const Message::ConnectOffer& m) {
            return fmt::format(
                " {{ client: {}, candidates: {}, allocation: {}, relay: {} }}",
                show(m.client), show(m.candidates), show(m.allocation), show(m.relay));
          },
          [](const Message::ConnectAnswer& m) {
            return fmt::format(" {{ candidates: {} }}", show(m.candidates));
          },
          [](const Message::ConnectResult& m) {
            return fmt::format(" {{ candidates: {}, allocation: {}, relay: {} }}",
                               show(m.candidates), show(m.allocation), show(m.relay));
          },
          [](const Message::Bound& m) {
            return fmt::format(" {{ address: {} }}", show(m.address));
          },
          [](const Message::QuotaStatus& m) {
            return fmt::format(
                " {{ used_b: {}, remaining_b: {}, renews_unix: {}, exhausted: {} }}",
                m.used_b, m.remaining_b, m.renews_unix, m.exhausted);
          },
          [](const Message::ServiceError& m) {
            return fmt::format(" {{ code: {}, description: {} }}", m.code,
                               show(m.description));
          },
          [](const Message::Notify& m) {
            return fmt::format(" {{ token: {}, platform: {}, kind: {} }}", show(m.token),
                               name_of(m.platform), name_of(m.kind));
          },
      },
      v);
}

}  // namespace

// --- enumerations ----------------------------------------------------------

std::string_view name_of(Role v) { return v == Role::Client ? "Client" : "Server"; }
// Like the other `name_of` functions this tests for one value only, so whatever is not that value
// prints as the second name.
std::string_view name_of(CandidateKind v) {
  return v == CandidateKind::Local ? "Local" : "Reflexive";
}
std::string_view name_of(Platform v) { return v == Platform::Ios ? "Ios" : "Android"; }
std::string_view name_of(NotificationKind v) {
  return v == NotificationKind::Completed ? "Completed" : "Approval";
}

// The numbers must stay equal to the enumerators' own values: `body_of` sends a role by a plain
// cast, and `compute_hmac` puts the same number into the proof. 0 and 3 are both refused.
Result<Role> role_from_u64(std::uint64_t value) {
  if (value == 1) return Role::Client;
  if (value == 2) return Role::Server;
  return Error::format("neznámá role {}", value);
}

// --- candidates ------------------------------------------------------------

Value Candidate::to_value() const {
  return Value::array({Value::uint(static_cast<std::uint64_t>(kind)), address_value(address)});
}

// The checks go from shape to content, because `as_array`, `as_unsigned` and `as_text` are used
// only after the type is known.
Result<Candidate> Candidate::from_value(const Value& value) {
  if (!value.is_array()) return Error("kandidát není pole");
  const auto& a = value.as_array();
  // A minimum and not an exact count: an array of three elements passes and its third is ignored.
  if (a.size() < 2) return Error("kandidát má málo prvků");
  if (!a[0].is_integer()) return Error("druh kandidáta není číslo");
  // A negative number is an integer and passes the check before, but ends here as an unknown kind.
  // Letting only 1 and 2 through is also what keeps the cast at the end within the enumerators.
  if (!a[0].is_unsigned() || (a[0].as_unsigned() != 1 && a[0].as_unsigned() != 2))
    return Error("neznámý druh kandidáta");
  if (!a[1].is_text()) return Error("adresa kandidáta není text");
  auto address = TARVO_TRY(socket::parse_address(a[1].as_text()).context("adresa kandidáta"));
  return Candidate{static_cast<CandidateKind>(a[0].as_unsigned()), address};
}

std::string Candidate::debug() const {
  return fmt::format("Candidate {{ kind: {}, address: {} }}", name_of(kind), show(address));
}

// One bad candidate fails the whole list; none is skipped.
Result<std::vector<Candidate>> candidates_from_value(const BodyMap& map, std::uint64_t key) {
  auto items = TARVO_TRY(frame::take_array(map, key));
  // Tested before `reserve`, so an oversized list is refused before memory is set aside for its
  // candidates.
  if (items.size() > kMaxCandidates)
    return Error::format("ohlášeno {} kandidátů, mez je 8", items.size());
  std::vector<Candidate> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(TARVO_TRY(Candidate::from_value(item)));
  return out;
}

// --- messages --------------------------------------------------------------

Message::Message() : v(Challenge{}) {}

// The table is indexed by the variant's position, so the order of `kKinds` must follow the order
// of the alternatives; `debug` relies on the same match for the name.
std::uint64_t Message::kind() const { return kKinds[v.index()].kind; }

// An error from encoding the map is passed on before any frame is built; `write_messages` then
// logs it and goes on with the next message.
Result<Bytes> Message::to_frame() const {
  Bytes body = TARVO_TRY(frame::write_map(body_of(v)));
  return frame::write_frame(kind(), body);
}

// The body is parsed before the kind is looked at, so a malformed body of an unknown kind reports
// the parsing error.
Result<Message> Message::from_body(std::uint64_t kind, std::span<const std::uint8_t> body) {
  auto map = TARVO_TRY(frame::read_map(body));
  return decode(kind, map);
}

std::string Message::debug() const { return std::string(kKinds[v.index()].name) + fields_of(v); }

// There are three outcomes: an empty optional means that no whole frame is there yet and more
// bytes are needed, an inner error means the frame is refused, and otherwise `used` tells how many
// bytes to drop.
std::optional<Result<frame::Frame>> read_frame(std::span<const std::uint8_t> buffer) {
  return frame::read_frame_limited(buffer, kBodyLimit);
}

// --- login proof and address request ---------------------------------------

std::array<std::uint8_t, 32> compute_hmac(std::string_view secret, const Nonce& nonce,
                                          const Identity& identity, Role role) {
  // 49 is 16 bytes of nonce, 32 of identity and 1 of role, at offsets 0, 16 and 48. Whoever
  // verifies the proof must build the same layout. The nonce ties the proof to one challenge, and
  // the last byte ties it to one role.
  std::array<std::uint8_t, 49> input{};
  std::copy(nonce.begin(), nonce.end(), input.begin());
  std::copy(identity.bytes().begin(), identity.bytes().end(), input.begin() + 16);
  input[48] = static_cast<std::uint8_t>(role);
  std::array<std::uint8_t, 32> out{};
  // Cannot fail for SHA-256; GnuTLS hashes keys longer than a block itself.
  gnutls_hmac_fast(GNUTLS_MAC_SHA256, secret.data(), secret.size(), input.data(), input.size(),
                   out.data());
  return out;
}

std::array<std::uint8_t, 40> address_request(const Identity& identity) {
  // The identity fills bytes 8 to 39. The first 8 are never written afterwards, so the zero
  // initialisation is what defines them.
  std::array<std::uint8_t, 40> out{};
  std::copy(identity.bytes().begin(), identity.bytes().end(), out.begin() + 8);
  return out;
}

// --- local address and candidates ------------------------------------------

std::optional<boost::asio::ip::address> local_address() {
  namespace ip = boost::asio::ip;
  // Connecting a UDP socket only selects the route; no packet leaves. The
  // target is a documentation address (TEST-NET-1), never really reached.
  boost::asio::io_context io;
  // The context is never run, as only synchronous calls follow. Each of them reports through `ec`,
  // so a machine without a network gives an empty result and not an exception.
  ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  socket.bind(ip::udp::endpoint(ip::address_v4::any(), 0), ec);
  if (ec) return std::nullopt;
  socket.connect(ip::udp::endpoint(ip::make_address_v4("192.0.2.1"), 9), ec);
  if (ec) return std::nullopt;
  auto local = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local.address();
}

std::optional<boost::asio::ip::address> reachable_address(const boost::asio::ip::address& bound) {
  if (!bound.is_unspecified()) return bound;
  return local_address();
}

// Gives two entries, or just the loopback when no route is found, so the list is never empty. The
// loopback serves a peer on the same machine.
std::vector<Candidate> local_candidates(std::uint16_t port) {
  std::vector<Candidate> out;
  if (auto local = local_address()) out.push_back({CandidateKind::Local, Address(*local, port)});
  out.push_back({CandidateKind::Local, Address(boost::asio::ip::address_v4::loopback(), port)});
  return out;
}

// Address and port are compared together, but the port is the same for all entries, so the address
// decides. A guess equal to the local address adds nothing; another one becomes a third entry,
// marked Reflexive.
std::vector<Candidate> candidates_with_guess(std::uint16_t port,
                                             const boost::asio::ip::address& guess) {
  auto out = local_candidates(port);
  Address guessed(guess, port);
  bool present = std::any_of(out.begin(), out.end(),
                             [&](const Candidate& c) { return c.address == guessed; });
  if (!present) out.push_back({CandidateKind::Reflexive, guessed});
  // Holds the list to the limit that `candidates_from_value` enforces on the receiving side, where
  // a longer one would be refused whole.
  if (out.size() > kMaxCandidates) out.resize(kMaxCandidates);
  return out;
}

}  // namespace kernel::service

// ---------------------------------------------------------------------------
// The signalling connection.

namespace kernel::service {

namespace asio = boost::asio;
using asio::awaitable;

// Six keep-alive periods of 15 s fit into the 90 s idle limit, so a few lost packets do not end
// the link. `connect` shortens both values for the Server role and keeps a ratio of four, 2 s to 8
// s.
quic::TransportSettings signaling_transport() {
  quic::TransportSettings t;
  t.idle_timeout = std::chrono::seconds(90);
  t.keep_alive = std::chrono::seconds(15);
  return t;
}

// A plain comparison, so `expected` must be written exactly as `cert_fingerprint` writes it.
Result<void> PinnedService::check(std::span<const std::uint8_t> der) const {
  if (identity::cert_fingerprint(der) == expected) return success();
  return Error("otisk certifikátu Služby nesouhlasí s připnutým");
}

std::string PinnedService::debug() const {
  return fmt::format("PinnedService {{ expected: \"{}\" }}", expected);
}

// Filled step by step: the endpoint by `connect`, the connection, queues and writer by
// `establish`, the ticker after the login. `shut` may be called at any of these stages.
struct ServiceClient::State {
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<quic::Connection> connection;
  // The ticker and callers of `sender` hold copies of this; all of them feed the one writer, so
  // frames cannot interleave on the stream.
  runtime::UnboundedSender<Message> out;
  // Held across the wait in `next`, so concurrent callers take turns. `log_in` reads `in` without
  // it, because no client has been handed out yet.
  runtime::Mutex in_lock;
  runtime::Receiver<Message> in;  ///< behind `in_lock`
  runtime::Task ticker;
  runtime::Task writer;

  /// Ends what this login left running: the ticker, the writer (so copies of
  /// the outgoing sender find the queue closed at once), the connection and
  /// the endpoint.
  void shut() {
    // The tasks go first, then the connection, then the endpoint that carries it. Both pointers
    // are tested because an attempt can fail before they are set. The reader has no handle here:
    // it returns when its stream ends or the queue's receiver is gone.
    ticker.abort();
    writer.abort();
    if (connection) connection->close();
    if (endpoint) endpoint->close();
  }
};

namespace {

// The size of one read, not a limit on frames: a longer frame gathers in the buffer over several
// reads.
constexpr std::size_t kReadPiece = 4096;

// Runs until the queue closes or a write fails. A message that cannot be encoded is logged and
// dropped, and those behind it still go out.
awaitable<void> write_messages(std::unique_ptr<byte_stream::SendStream> stream,
                               runtime::Receiver<Message> queue) {
  while (auto message = co_await queue.recv()) {
    auto frame = message->to_frame();
    if (!frame) {
      log::warn("kernel::service", "service: zprávu nelze zakódovat: {:#}", frame.error());
      continue;
    }
    // After a failed write the messages still queued are discarded along with the receiver.
    if (!co_await stream->write(*frame)) break;
  }
  // Ending the task drops the receiver: later sends see the queue closed.
  (void)co_await stream->finish();
}

// Takes every whole frame out of the buffer before reading more, since one read may bring several
// frames or only part of one.
awaitable<void> read_messages(std::unique_ptr<byte_stream::RecvStream> stream,
                              runtime::UnboundedSender<Message> queue) {
  Bytes buffer;
  buffer.reserve(kReadPiece);
  std::array<std::uint8_t, kReadPiece> piece;
  for (;;) {
    // Counts the bytes of finished frames. With frames of 30 and 50 bytes and 10 bytes of a third
    // in the buffer, it goes to 30 and then 80; the next attempt finds no whole frame, 80 bytes
    // are erased, and the 10 left over wait for the next read.
    std::size_t used = 0;
    while (auto frame = read_frame(std::span(buffer).subspan(used))) {
      if (!*frame) co_return;  // over the body limit: as at the end of the stream
      used += (*frame)->used;
      // A body that does not decode is skipped without a word.
      if (auto message = Message::from_body((*frame)->kind, (*frame)->body))
        if (!queue.send(std::move(*message))) co_return;  // the owner is gone
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    auto n = co_await stream->read_some(piece);
    // A read error and the end of the stream are treated alike, and an unfinished frame is lost.
    // Returning drops this end of the queue, which is how `next` and `log_in` learn that the link
    // is over.
    if (!n || *n == 0) co_return;
    buffer.insert(buffer.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

awaitable<void> tick_refresh(runtime::UnboundedSender<Message> out,
                             std::chrono::milliseconds period) {
  // The first tick is at once and passes; missed ticks are made up at once.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Counted from the previous due time and not from now, so delays do not add up: with a period
    // of 60 s, waking at 60.2 s still leaves the next tick due at 120 s.
    next += period;
    co_await runtime::sleep_until(next);
    // The task ends by itself once the writer has gone, even if nobody aborts it.
    if (out.is_closed() || !out.send(Message::Refresh{})) co_return;
  }
}

/// The login on the link's queues: Challenge, Register, then Registered.
awaitable<Result<Message::Registered>> log_in(ServiceClient::State& st, const std::string& secret,
                                              const Identity& identity, Role role,
                                              std::vector<Candidate> candidates) {
  // The Service speaks first. A closed queue and a message of another kind both leave `challenge`
  // null and fail the login. `challenge` points into `first`, which must therefore stay alive
  // until the proof is computed.
  auto first = co_await st.in.recv();
  const auto* challenge = first ? first->get_if<Message::Challenge>() : nullptr;
  if (!challenge) {
    co_return Error::format("čekala se výzva, přišlo {}",
                            first ? fmt::format("Some({})", first->debug()) : "None");
  }
  auto proof = compute_hmac(secret, challenge->nonce, identity, role);
  // Announces version 1.0. Identity and role must be the ones that went into the proof, or the
  // other side computes a different HMAC.
  Message::Register reg{1, 0, identity, role, std::move(candidates),
                        Bytes(proof.begin(), proof.end())};
  if (auto sent = st.out.send(std::move(reg)); !sent) co_return sent.error();
  // Messages other than an acceptance or a refusal are dropped while waiting. The loop has no
  // limit of its own; the timeout in `connect` bounds it.
  for (;;) {
    auto m = co_await st.in.recv();
    if (!m) co_return Error("Služba spojení uzavřela bez odpovědi");
    if (const auto* ok = m->get_if<Message::Registered>()) co_return *ok;
    if (const auto* refused = m->get_if<Message::ServiceError>())
      co_return Error::format("Služba odmítla přihlášení ({}): {}", refused->code,
                              refused->description);
  }
}

/// Everything of `connect` that the login limit covers.
awaitable<Result<Message::Registered>> establish(std::shared_ptr<ServiceClient::State> st,
                                                 Address service, quic::ClientConfig config,
                                                 const std::string& secret,
                                                 const Identity& identity, Role role,
                                                 std::vector<Candidate> candidates) {
  auto connection = co_await st->endpoint->connect(service, std::move(config),
                                                   std::string(kServerName));
  if (!connection) co_return std::move(connection).error().context("ustavení spojení ke Službě");
  // Stored before the next wait, so that `shut` can close the connection if the time limit strikes
  // while the stream is awaited.
  st->connection = *connection;
  // The client accepts this stream and does not open one, in keeping with a login in which the
  // Service sends first.
  auto stream = co_await st->connection->accept_stream();
  if (!stream) co_return std::move(stream).error().context("řídicí proud");

  // One queue for each direction: `State` keeps the ends that callers use and the tasks get the
  // others. `in_tx` is moved and not copied, so the end of the reader closes the incoming queue.
  auto [out, out_rx] = runtime::unbounded_channel<Message>();
  auto [in_tx, in] = runtime::unbounded_channel<Message>();
  st->out = std::move(out);
  st->in = std::move(in);
  auto ex = co_await asio::this_coro::executor;
  st->writer = runtime::spawn(ex, write_messages(std::move(stream->send), std::move(out_rx)));
  runtime::spawn(ex, read_messages(std::move(stream->recv), std::move(in_tx)));
  co_return co_await log_in(*st, secret, identity, role, std::move(candidates));
}

}  // namespace

ServiceClient::ServiceClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
// Leaves the source without a state, so its destructor shuts nothing and the link has one owner.
ServiceClient::ServiceClient(ServiceClient&&) noexcept = default;
// The link held so far is shut before it is replaced, as `State` has no destructor that would do
// it. The self-assignment test keeps a client from shutting its own link.
ServiceClient& ServiceClient::operator=(ServiceClient&& o) noexcept {
  if (this != &o) {
    if (state_) state_->shut();
    state_ = std::move(o.state_);
  }
  return *this;
}
ServiceClient::~ServiceClient() {
  if (state_) state_->shut();
}

std::shared_ptr<quic::Endpoint> ServiceClient::endpoint() const {
  return state_ ? state_->endpoint : nullptr;
}

// Ends either with a completed login or with an error and the attempt's resources shut. The
// parameters are taken by value because the coroutine outlives the call expression, and
// `establish` refers to some of them while it runs.
awaitable<Result<ServiceClient::Connected>> ServiceClient::connect(
    Address service, std::string fingerprint, std::string secret, Identity identity, Role role,
    std::vector<Candidate> candidates, ConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;

  auto tls = quic::TlsConfig::create(quic::Role::Client);
  if (!tls) co_return std::move(tls).error().context("verze TLS");
  (*tls)->set_check(std::make_shared<PinnedService>(std::move(fingerprint)));
  (*tls)->set_alpn({std::string(kAlpn)});
  quic::ClientConfig config{*tls, signaling_transport()};
  if (role == Role::Server) {
    // The Server lives by its link (offers, relay, push): a Service gone
    // silent must show within seconds, not at the 90 s idle limit. Phones
    // keep the sparse keep-alive for their battery.
    config.transport.keep_alive = std::chrono::seconds(2);
    config.transport.idle_timeout = std::chrono::seconds(8);
  }

  auto st = std::make_shared<State>();
  {
    // An ordinary lambda, called on the spot, so that its steps can leave with a plain `return`,
    // which a coroutine does not allow. Port 0 lets the system choose a free one.
    auto endpoint = [&]() -> Result<std::shared_ptr<quic::Endpoint>> {
      boost::system::error_code ec;
      asio::ip::udp::socket socket(ex);
      socket.open(asio::ip::udp::v4(), ec);
      if (!ec) socket.bind(Address(asio::ip::address_v4::any(), 0), ec);
      if (ec) return Error(ec.message());
      auto shared = TARVO_TRY(socket::SocketWithOwnSend::make(std::move(socket)));
      return quic::Endpoint::create(ex, std::move(shared), std::nullopt);
    }();
    if (!endpoint) co_return std::move(endpoint).error().context("místní endpoint");
    st->endpoint = *endpoint;
  }
  // The endpoint is IPv4 only: an IPv6 Service cannot be dialled from it.
  if (!service.address().is_v4()) {
    // The endpoint is already open at this point and has to be closed before leaving.
    st->shut();
    co_return Error::format("adresa {} není IPv4, místní endpoint je IPv4",
                            socket::format_address(service))
        .context("zahájení spojení ke Službě");
  }

  // Taken just before the timer starts, so it has passed by the time the timer fires. With a limit
  // of 10 s, a refusal after 3 s keeps its own error, while an error that surfaces at 10 s or
  // later is reported as the limit.
  auto deadline = std::chrono::steady_clock::now() + options.login_limit;
  auto registered = co_await runtime::with_timeout(
      establish(st, service, std::move(config), secret, identity, role, std::move(candidates)),
      options.login_limit);
  // The outer result is empty when the limit struck; the inner one carries the error of
  // `establish`.
  if (!registered || !*registered) {
    // Whatever failed, nothing of this attempt may stay open behind it.
    st->shut();
    // A cancelled engine wait ends with an error of its own: the limit is the cause.
    if (!registered || std::chrono::steady_clock::now() >= deadline)
      co_return Error::format("Služba nedokončila přihlášení do {} s",
                              std::chrono::duration<double>(options.login_limit).count());
    co_return std::move(*registered).error();
  }
  // Started only now, so that no Refresh goes out before the login is done. The task gets a copy
  // of the sender and not the state, so it does not keep the state alive.
  st->ticker = runtime::spawn(ex, tick_refresh(st->out, options.refresh_period));
  co_return Connected{ServiceClient(st), std::move(**registered)};
}

// Success means queued, not delivered: the writer may still fail to encode or write the message.
// The error appears once the writer has ended and its receiver is gone.
Result<void> ServiceClient::send(Message message) {
  if (!state_->out.send(std::move(message))) return Error("signalizace už neběží");
  return success();
}

// The lock is kept until a message arrives, so a second caller waits behind the first and each
// message goes to one of them. An empty result means that the reader has ended.
awaitable<std::optional<Message>> ServiceClient::next() {
  auto guard = co_await state_->in_lock.lock();
  co_return co_await state_->in.recv();
}

// The copy may outlive the client; after `shut` its sends fail.
runtime::UnboundedSender<Message> ServiceClient::sender() const { return state_->out; }

}  // namespace kernel::service
