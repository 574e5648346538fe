// The Service signalling protocol: the messages a logged-in party and the
// Service exchange, their frames (64 KiB body limit), the address candidates
// they carry, the login proof, the 40-byte address request, and the
// computer's local address and candidates; and `ServiceClient`, the running
// signalling connection of one login.
//
// The messages are plain values and the functions stateless; everything is
// safe from any thread.
#pragma once

#include "kernel/src/cbor.hpp"
#include "kernel/src/error.hpp"
#include "kernel/src/frame.hpp"
#include "kernel/src/messages/messages.hpp"
#include "kernel/src/quic/quic.hpp"
#include "kernel/src/runtime.hpp"

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kernel::service {

using Bytes = std::vector<std::uint8_t>;
using Address = boost::asio::ip::udp::endpoint;
using frame::Identity;

/// Largest frame body on the Service link; exactly this many bytes still pass.
inline constexpr std::uint64_t kBodyLimit = 65536;
/// Most candidates a list may hold.
inline constexpr std::size_t kMaxCandidates = 8;

/// Enumerations: the enumerator values are the wire values.
enum class Role : std::uint8_t { Client = 1, Server = 2 };
enum class CandidateKind : std::uint8_t { Local = 1, Reflexive = 2 };
enum class Platform : std::uint8_t { Ios = 1, Android = 2 };
enum class NotificationKind : std::uint8_t { Completed = 1, Approval = 2 };

/// Variant names, the enumerations' text form.
std::string_view name_of(Role v);
std::string_view name_of(CandidateKind v);
std::string_view name_of(Platform v);
std::string_view name_of(NotificationKind v);

/// "neznámá role {}" for a value other than 1 or 2.
Result<Role> role_from_u64(std::uint64_t value);

/// An address at which a party may be reachable.
struct Candidate {
  CandidateKind kind = CandidateKind::Local;
  Address address{};

  /// [kind, "address"].
  cbor::Value to_value() const;
  static Result<Candidate> from_value(const cbor::Value& value);
  /// "Candidate { kind: Local, address: 127.0.0.1:4433 }".
  std::string debug() const;
  bool operator==(const Candidate&) const = default;
};

/// The candidate list under `key`: an array of at most 8 candidates.
Result<std::vector<Candidate>> candidates_from_value(const frame::BodyMap& map, std::uint64_t key);

/// The relay allocation id the Service chooses for one offer.
using AllocationId = std::array<std::uint8_t, 8>;
using Nonce = std::array<std::uint8_t, 16>;

/// One signalling message.
/// Fields are declared in key order (1, 2, 3 …).
struct Message {
  struct Challenge {
    Nonce nonce{};
    bool operator==(const Challenge&) const = default;
  };
  struct Register {
    std::uint32_t version_major = 1;
    std::uint32_t version_minor = 0;
    Identity identity{std::array<std::uint8_t, 32>{}};
    Role role = Role::Server;
    std::vector<Candidate> candidates{};
    Bytes hmac{};
    bool operator==(const Register&) const = default;
  };
  struct Registered {
    Address reflexive{};
    std::uint32_t validity_s = 0;
    std::optional<Address> relay{};
    bool operator==(const Registered&) const = default;
  };
  struct Refresh {
    bool operator==(const Refresh&) const = default;
  };
  struct ConnectRequest {
    Identity target{std::array<std::uint8_t, 32>{}};
    std::vector<Candidate> candidates{};
    bool operator==(const ConnectRequest&) const = default;
  };
  struct ConnectOffer {
    Identity client{std::array<std::uint8_t, 32>{}};
    std::vector<Candidate> candidates{};
    AllocationId allocation{};
    Address relay{};
    bool operator==(const ConnectOffer&) const = default;
  };
  struct ConnectAnswer {
    std::vector<Candidate> candidates{};
    bool operator==(const ConnectAnswer&) const = default;
  };
  struct ConnectResult {
    std::vector<Candidate> candidates{};
    AllocationId allocation{};
    Address relay{};
    bool operator==(const ConnectResult&) const = default;
  };
  struct Bound {
    Address address{};
    bool operator==(const Bound&) const = default;
  };
  struct QuotaStatus {
    std::uint64_t used_b = 0;
    std::uint64_t remaining_b = 0;
    std::uint64_t renews_unix = 0;
    bool exhausted = false;
    bool operator==(const QuotaStatus&) const = default;
  };
  struct ServiceError {
    std::uint32_t code = 0;
    std::string description{};
    bool operator==(const ServiceError&) const = default;
  };
  /// One push notification for the device with `token`.
  struct Notify {
    std::string token{};
    Platform platform = Platform::Ios;
    NotificationKind kind = NotificationKind::Completed;
    bool operator==(const Notify&) const = default;
  };

  using Variant = std::variant<Challenge, Register, Registered, Refresh, ConnectRequest,
                               ConnectOffer, ConnectAnswer, ConnectResult, Bound, QuotaStatus,
                               ServiceError, Notify>;
  /// The frame kind and name of each message, by variant index; 9 is not assigned.
  static constexpr auto kKinds = std::to_array<messages::KindName>({
      {0, "Challenge"},
      {1, "Register"},
      {2, "Registered"},
      {3, "Refresh"},
      {4, "ConnectRequest"},
      {5, "ConnectOffer"},
      {6, "ConnectAnswer"},
      {7, "ConnectResult"},
      {8, "Bound"},
      {10, "QuotaStatus"},
      {11, "ServiceError"},
      {12, "Notify"},
  });
  static_assert(kKinds.size() == std::variant_size_v<Variant>);
  static_assert(messages::detail::unique_kinds(kKinds));
  Variant v;

  /// The first variant with its defaults.
  Message();
  template <typename T>
    requires std::constructible_from<Variant, T&&> &&
             (!std::same_as<std::remove_cvref_t<T>, Message>)
  Message(T&& x) : v(std::forward<T>(x)) {}

  /// The frame kind: the position, but from `QuotaStatus` on one more (9 is skipped).
  std::uint64_t kind() const;
  /// The whole frame: body length, kind, body.
  Result<Bytes> to_frame() const;
  /// Reads the body map first, then "neznámý typ zprávy {}" for an unassigned kind.
  static Result<Message> from_body(std::uint64_t kind, std::span<const std::uint8_t> body);
  /// The variant name with its fields by name; `Refresh` alone.
  std::string debug() const;

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v); }
  bool operator==(const Message&) const = default;
};

/// One frame from the front of `buffer` (never consumed: drop `used` bytes),
/// nothing while incomplete, or an error as soon as the length announces a
/// body over 64 KiB.
std::optional<Result<frame::Frame>> read_frame(std::span<const std::uint8_t> buffer);

/// The login proof: HMAC-SHA256 keyed with the secret's bytes over the nonce,
/// the identity and the role's wire value (49 bytes).
std::array<std::uint8_t, 32> compute_hmac(std::string_view secret, const Nonce& nonce,
                                          const Identity& identity, Role role);

/// The address request datagram: eight zero bytes, then the identity.
std::array<std::uint8_t, 40> address_request(const Identity& identity);

/// The computer's own IPv4 address on the local network: the source address
/// the system would pick toward the outside. Sends nothing and returns at
/// once (blocking system calls only), so it may run on the run time's
/// threads. None when there is no route.
std::optional<boost::asio::ip::address> local_address();
/// Where others reach a socket bound to `bound`: that address itself when it
/// is a specific one (a Server bound to 127.0.0.1 is reachable only there),
/// the local network address when it is bound to all addresses.
std::optional<boost::asio::ip::address> reachable_address(const boost::asio::ip::address& bound);

/// `Local` with the local address (when known), then `Local` 127.0.0.1, both
/// with `port`.
std::vector<Candidate> local_candidates(std::uint16_t port);
/// The local candidates plus `Reflexive` with the guessed address, unless an
/// equal address is already there; at most 8.
std::vector<Candidate> candidates_with_guess(std::uint16_t port,
                                             const boost::asio::ip::address& guess);

// ---------------------------------------------------------------------------
// The signalling connection.

/// The application protocol and server name of the Service.
inline constexpr std::string_view kAlpn = "service/1";
inline constexpr std::string_view kServerName = "service";

/// The signalling connection's transport: the defaults, but 90 s idle limit
/// and a keep-alive every 15 s.
quic::TransportSettings signaling_transport();

/// The check of the Service certificate: its fingerprint must equal
/// `expected` byte for byte, so an upper-case pin never matches.
class PinnedService final : public quic::CertificateCheck {
 public:
  explicit PinnedService(std::string expected) : expected(std::move(expected)) {}
  /// "otisk certifikátu Služby nesouhlasí s připnutým" on a mismatch.
  Result<void> check(std::span<const std::uint8_t> der) const override;
  /// "PinnedService { expected: \"…\" }".
  std::string debug() const override;

  std::string expected;
};

/// What `connect` may be told beyond the protocol; tests shorten the times.
struct ConnectOptions {
  /// The whole login (handshake, the Service's stream, Challenge, Registered)
  /// must end within this, so a silent Service cannot hold the link.
  std::chrono::milliseconds login_limit{30000};
  /// Refresh after this much time from Registered, and again each period.
  std::chrono::milliseconds refresh_period{45000};
};

/// The running signalling link of one login: a QUIC connection of its own to
/// the Service and the one stream the Service opened, served by a writer, a
/// reader and a Refresh ticker task. Movable, not copyable.
///
/// Dropping the client aborts its Refresh ticker and closes its connection,
/// so a login that has ended leaves nothing running behind it. Copies of the
/// outgoing sender then find the queue closed once the writer has ended.
class ServiceClient {
 public:
  struct Connected;
  /// Connects to `service` from a fresh endpoint on 0.0.0.0:0, pins its
  /// certificate to `fingerprint` and logs in with `secret` as `identity` in
  /// `role`, offering `candidates`. Gives the running client with the
  /// Service's `Registered`; or an error whose context names the failed step
  /// ("verze TLS", "místní endpoint", "zahájení spojení ke Službě",
  /// "ustavení spojení ke Službě", "řídicí proud") or the login's own text.
  static boost::asio::awaitable<Result<Connected>> connect(
      Address service, std::string fingerprint, std::string secret, Identity identity, Role role,
      std::vector<Candidate> candidates, ConnectOptions options = {});

  ServiceClient(ServiceClient&&) noexcept;
  ServiceClient& operator=(ServiceClient&&) noexcept;
  ~ServiceClient();

  /// Queues `message` for the writer without waiting; "signalizace už neběží"
  /// once the writer has ended.
  Result<void> send(Message message);
  /// The next message from the Service; none once the reader has ended and
  /// everything it queued was taken. Concurrent callers take turns.
  boost::asio::awaitable<std::optional<Message>> next();
  /// A copy of the outgoing queue's sender.
  runtime::UnboundedSender<Message> sender() const;
  /// The link's own QUIC endpoint: closing it ends the login at once, and
  /// its `wait_idle` returns once the close has gone out.
  std::shared_ptr<quic::Endpoint> endpoint() const;

  struct State;

 private:
  explicit ServiceClient(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

struct ServiceClient::Connected {
  ServiceClient client;
  Message::Registered registered;
};

}  // namespace kernel::service

TARVO_DEBUG_FORMATTER(kernel::service::Role, kernel::service::name_of(x))
TARVO_DEBUG_FORMATTER(kernel::service::CandidateKind, kernel::service::name_of(x))
TARVO_DEBUG_FORMATTER(kernel::service::Platform, kernel::service::name_of(x))
TARVO_DEBUG_FORMATTER(kernel::service::NotificationKind, kernel::service::name_of(x))
TARVO_DEBUG_FORMATTER(kernel::service::Candidate, x.debug())
TARVO_DEBUG_FORMATTER(kernel::service::Message, x.debug())
