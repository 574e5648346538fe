// The Service signalling protocol: the messages a logged-in party and the
// Service exchange, their frames (64 KiB body limit), the address candidates
// they carry, the login proof, the 40-byte address request, and the
// computer's local address and candidates.
//
// Plain values and stateless functions; everything is safe from any thread.
#pragma once

#include "kernel/src/cbor.hpp"
#include "kernel/src/error.hpp"
#include "kernel/src/frame.hpp"
#include "kernel/src/messages.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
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

/// One signalling message. Kinds 0 to 8 and 10 to 12; 9 is not assigned.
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

/// `Local` with the local address (when known), then `Local` 127.0.0.1, both
/// with `port`.
std::vector<Candidate> local_candidates(std::uint16_t port);
/// The local candidates plus `Reflexive` with the guessed address, unless an
/// equal address is already there; at most 8.
std::vector<Candidate> candidates_with_guess(std::uint16_t port,
                                             const boost::asio::ip::address& guess);

}  // namespace kernel::service

#define TARVO_SERVICE_FORMATTER(T, expr)                                     \
  template <>                                                                \
  struct fmt::formatter<T> : kernel::messages::detail::DebugFormatterBase {   \
    template <typename Ctx>                                                  \
    auto format(const T& x, Ctx& ctx) const {                                \
      return fmt::format_to(ctx.out(), "{}", expr);                          \
    }                                                                        \
  };

TARVO_SERVICE_FORMATTER(kernel::service::Role, kernel::service::name_of(x))
TARVO_SERVICE_FORMATTER(kernel::service::CandidateKind, kernel::service::name_of(x))
TARVO_SERVICE_FORMATTER(kernel::service::Platform, kernel::service::name_of(x))
TARVO_SERVICE_FORMATTER(kernel::service::NotificationKind, kernel::service::name_of(x))
TARVO_SERVICE_FORMATTER(kernel::service::Candidate, x.debug())
TARVO_SERVICE_FORMATTER(kernel::service::Message, x.debug())

#undef TARVO_SERVICE_FORMATTER
