// The Service link: it logs in to the Service again and again until it is
// stopped, answers connection offers with the Server's candidates, punches NAT
// holes toward the Client and splices relayed traffic into the Server's QUIC
// endpoint; and its face toward the Server core, the slot that holds the
// outgoing queue of the latest login for push notifications.
#pragma once

#include "kernel/src/error.hpp"
#include "kernel/src/quic/quic.hpp"
#include "kernel/src/runtime.hpp"
#include "kernel/src/service.hpp"
#include "kernel/src/socket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::upnp {
class Mapping;
}

namespace server::service {

/// What start-up hands to `start`; the link task owns it from then on.
struct Settings {
  std::string service_address;      ///< parsed at each login
  std::string secret;               ///< the login proof's key; never logged
  std::string service_fingerprint;  ///< the Service certificate's pin; empty when none
  std::string server_fingerprint;   ///< the Server identity, 64 hex digits
  /// The UDP socket under the Server's QUIC endpoint: the address request
  /// leaves from the QUIC port.
  std::shared_ptr<kernel::socket::SocketWithOwnSend> socket;
  /// The Server's QUIC endpoint, for the hole-punching attempts.
  std::shared_ptr<kernel::quic::Endpoint> endpoint;
  /// The router port mapping, when one was made.
  std::shared_ptr<upnp::Mapping> mapping;
  std::uint16_t data_port = 0;  ///< the QUIC port
  /// Time limits of one connection (tests shorten them).
  kernel::service::ConnectOptions connect{};
  /// The pause after every login.
  std::chrono::milliseconds pause{10000};
};

class Link;

/// Tests the settings and starts the link task on `executor`. The caller holds
/// the link and stops it before the run time under `executor` ends.
/// Errors: "otisk Serveru není hex", "otisk Serveru nemá 32 bajtů",
/// "chybí otisk Služby — …".
kernel::Result<std::shared_ptr<Link>> start(boost::asio::any_io_executor executor, Settings settings);

/// Failed logins in a row of which every one is warned once the count
/// passes it; below, the powers of two are (about 11 min at the 10 s pause).
inline constexpr std::uint64_t kWarnedEvery = 64;
/// Whether the `failures`-th failed login in a row (1 for the first) is
/// warned; the others go to the debug log.
bool warned_failure(std::uint64_t failures);

/// The Server's candidates for one offer: the local ones, the mapping's public
/// address, then the QUIC port's public address (or the guess: the reflexive
/// IP with the QUIC port); no address twice, at most 8.
std::vector<kernel::service::Candidate> collect_candidates(
    const Settings& settings, const kernel::service::Address& reflexive,
    const std::optional<kernel::service::Address>& public_address);

/// Whether a Client candidate is worth a hole-punching attempt: not loopback,
/// unspecified, multicast or broadcast, and not port 0.
bool punch_target(const kernel::service::Address& address);
/// Most hole-punching attempts running at once; later ones are skipped.
inline constexpr int kMaxPunches = 32;

/// Starts one QUIC connection attempt from `endpoint` toward each worthwhile
/// candidate and returns at once; the attempts are detached and forgotten.
void punch_nat(const boost::asio::any_io_executor& executor,
               const std::shared_ptr<kernel::quic::Endpoint>& endpoint,
               const std::vector<kernel::service::Candidate>& candidates);

/// A sending end of a Service connection's outgoing queue (never waits).
using Outgoing = kernel::runtime::UnboundedSender<kernel::service::Message>;

/// The outgoing queue of the most recent login that reached `Registered`.
/// Empty until the first such login; each later one replaces it; only the
/// link's stop empties it again. The mutex is held only to copy or replace,
/// never across a wait, and never taken while the Server core holds its
/// store lock.
struct SenderSlot {
  std::mutex mutex;
  std::optional<Outgoing> sender;

  /// Puts a copy of a login's sender in the slot, dropping the earlier one.
  void replace(Outgoing tx);
  /// A copy of the sender held, if any.
  std::optional<Outgoing> copy();
  /// Drops the sender held.
  void clear();
};

/// One Server's running Service link: the task that logs in again and again,
/// the endpoint of the login in force and the push slot. `stop` must have
/// run before the run time the link was started on ends: the task's strand
/// and the login's endpoint belong to it. Safe to use from any thread.
class Link {
 public:
  /// A link with no task: nothing logs in until a sender is put in `sender`
  /// (the Server core's tests hand it one of their own).
  Link();
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  /// Ends the link task, closes the login in force, so the Service forgets
  /// this Server at once instead of handing Clients to a Server that is gone,
  /// and empties the push slot; returns once the close has gone out, at most
  /// after `limit`. Later calls return at once.
  boost::asio::awaitable<void> stop(kernel::runtime::Duration limit);

  /// From now on connection offers go unanswered: a Server that is stopping
  /// takes no new Client, whose connection would hold its stop up. The
  /// relay links in place stay until `stop`.
  void decline_offers();

  /// The push slot.
  SenderSlot& sender() const;
  /// Since when (Unix seconds) the running login has held the link, from its
  /// `Registered` on; none while no login holds it.
  std::optional<std::uint64_t> logged_in_since() const;

  struct State;

 private:
  friend kernel::Result<std::shared_ptr<Link>> start(boost::asio::any_io_executor, Settings);
  std::shared_ptr<State> state_;
};

/// One login of `link`, to its end; it ends only with an error.
boost::asio::awaitable<kernel::Error> single_login(Link::State& link, const Settings& settings,
                                                   const kernel::service::Identity& identity);

/// True once a login of `link` has reached `Registered` and the link has not
/// stopped since (whether that login still runs is not tested); false
/// without a link.
bool can_notify(const Link* link);

/// Queues a push notification for one device on the latest login of `link`:
/// platform 2 is Android, anything else iOS. Never waits, never fails; each
/// outcome is logged, no link at all as a Service not configured.
void notify(const Link* link, std::string_view token, std::uint32_t platform,
            kernel::service::NotificationKind kind);

}  // namespace server::service
