// How the Client core reaches its Server. The addresses known without the
// Service (the pairing record's, and those where the Server answered before)
// are dialled at once; at the same time, when the pairing carries a Service,
// the Client logs in to it as role `Client`, asks for the Server with
// `ConnectRequest`, punches from its own QUIC socket toward the Server's
// candidates of `ConnectResult` and dials each, and after a head start of
// those opens the relay allocation and dials through it. Every attempt is a
// pinned `ta/1` handshake; the first that completes wins and the others are
// closed as they end.
//
// Everything runs as tasks of the run time; a dial may be cancelled (its
// endpoint is then closed and the attempts end with it).
#pragma once

#include "kernel/src/channel.hpp"
#include "kernel/src/error.hpp"
#include "kernel/src/identity.hpp"
#include "kernel/src/quic/quic.hpp"
#include "kernel/src/service.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kernel::dial {

using Address = boost::asio::ip::udp::endpoint;

/// The path a channel took.
enum class Path : std::uint8_t {
  Direct = 1,   ///< an address known without the Service
  Punched = 2,  ///< a candidate the Service passed on, after punching
  Relayed = 3,  ///< through the Service's relay allocation
};
std::string_view name_of(Path path);

/// Which paths a dial may take.
enum class Paths : std::uint8_t {
  Any,         ///< direct, punched and relayed, raced
  DirectOnly,  ///< only addresses known without the Service
  RelayOnly,   ///< only the Service's relay
};

/// Whom to reach.
struct Target {
  /// The pairing record's address text. When the record carries a Service
  /// this is the Service's address (the Server writes it so); it is dialled
  /// directly too, for a Server that has a Service secret but no Service.
  std::string address{};
  std::string server_fingerprint{};
  std::string service_fingerprint{};  ///< empty: no Service
  std::string secret{};               ///< the Service secret; empty: no Service
  std::vector<Address> known{};       ///< where the Server answered before

  /// Both a Service fingerprint and a secret.
  bool has_service() const { return !service_fingerprint.empty() && !secret.empty(); }
};

/// Limits; tests shorten them.
struct Options {
  /// The whole dial: no attempt is waited for beyond it.
  std::chrono::milliseconds limit{20000};
  /// How long the direct and punched attempts run before the relay is opened.
  std::chrono::milliseconds relay_after{1500};
  /// How long the Service's `Bound` is waited for before the candidates go out.
  std::chrono::milliseconds bound_wait{1000};
  /// How long `ConnectResult` is waited for.
  std::chrono::milliseconds result_wait{10000};
  /// The pause before the Service is asked again for a Server it does not
  /// know logged in (restarting): asked again while the dial lasts.
  std::chrono::milliseconds ask_again{1000};
  service::ConnectOptions login{std::chrono::milliseconds(10000), std::chrono::milliseconds(45000)};
};

/// A channel that won the race.
struct Route {
  channel::Channel channel;
  /// The Client's QUIC endpoint under the channel: close it after the channel.
  std::shared_ptr<quic::Endpoint> endpoint;
  Path path = Path::Direct;
  /// The address dialled: the Server's, or the relay's for a relayed channel.
  Address peer{};
  /// The Server's candidates the Service passed on (loopback ones left out).
  std::vector<Address> learned{};
  /// What a relayed channel needs while it runs (the relay link, the login).
  std::shared_ptr<void> keep{};
};

/// Dials `target` as `identity` (the Client's) over `paths`. Fails with the
/// error of an attempt the Server itself refused (unchanged, so the caller
/// can tell a refusal), or with "Server je nedostupný" and, inside, what each
/// path met.
boost::asio::awaitable<Result<Route>> dial(boost::asio::any_io_executor executor,
                                           const identity::Persistent& identity, Target target,
                                           Paths paths, Options options = {});

/// After the channel's close has been sent: waits (at most `limit`) until a
/// relayed channel's last datagrams have left for the relay.
boost::asio::awaitable<void> settle(const Route& route, std::chrono::milliseconds limit);

/// The addresses kept in `file`, one address text a line; none when it is
/// missing, and lines that do not parse are passed over.
std::vector<Address> load_known(const std::filesystem::path& file);
/// Replaces `file` with `addresses` (owner-only).
Result<void> save_known(const std::filesystem::path& file, const std::vector<Address>& addresses);
/// The known addresses after a channel on `route`: its peer first when it is
/// the Server's own, then what the Service passed on, then `old`; no
/// duplicates, at most 8.
std::vector<Address> remembered(const Route& route, const std::vector<Address>& old);

}  // namespace kernel::dial
