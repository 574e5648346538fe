// How many handshakes of new Clients the Server takes on, in all and per
// source address, and which to give up when newcomers need the room.
// Private to the engine (and its own test, which drives it as a value class).
#pragma once

#include "kernel/src/quic/quic.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace kernel::quic::detail {

/// Incoming connections in handshake or waiting for `accept`; beyond that new
/// Clients are sent a Retry, and proven ones take an unanswered handshake's slot.
inline constexpr std::size_t kMaxPendingServer = 128;

/// The handshakes in progress by source, and those whose address has not
/// answered yet, oldest first. A value: the endpoint says what happens and
/// when, and ends the handshakes it is given back.
class Admission {
 public:
  using Clock = std::chrono::steady_clock;
  /// The endpoint's name for one handshake; 0 names none.
  using Id = std::uint64_t;

  /// Handshakes one address may hold before it has answered; beyond that its
  /// new attempts are sent a Retry first. Loopback, a NAT or a phone's carrier
  /// may put a flooder on the phone's own address, so this never shuts out.
  static constexpr std::size_t kUnvalidatedPerSource = 4;
  /// Handshakes one proven address may hold at once; beyond that its Initials are dropped.
  static constexpr std::size_t kHalfOpenPerSource = 16;
  /// An address that has not answered by then gives up its handshake's slot to
  /// whoever comes next. A real Client answers within one round trip.
  static constexpr auto kUnvalidatedDeadline = std::chrono::seconds(3);

  struct Load {
    std::size_t half_open = 0;    ///< handshakes in progress
    std::size_t unvalidated = 0;  ///< of those, the ones still waiting for an answer
  };

  /// `retry_above`: unanswered handshakes in all beyond which new Clients are
  /// sent a Retry (the Server's `retry_above`).
  explicit Admission(std::size_t retry_above) : retry_above_(retry_above) {}

  /// What the per-source bounds count by: an IPv4 address, or an IPv6
  /// address's /64, which one subscriber usually holds whole.
  static std::string source_key(const Address& from);

  Load load_of(const std::string& source) const;

  /// Whether a token-less Initial from `source` is sent a Retry instead of
  /// being taken: once unanswered handshakes pile up, in all or from this
  /// address, or when every slot of the `pending` connections is taken.
  bool must_retry(const std::string& source, std::size_t pending) const;
  /// Whether `source` holds as many handshakes as one proven address may.
  bool source_full(const std::string& source) const {
    return load_of(source).half_open >= kHalfOpenPerSource;
  }

  /// Counts handshake `id` from `source`, begun at `now`; one from an address
  /// not yet proven waits for its answer.
  void admit(Id id, std::string source, bool validated, Clock::time_point now);
  /// The Client of `id` has answered from its address.
  void validated(Id id);
  /// Handshake `id` is over, one way or the other: it no longer counts.
  void settle(Id id);

  /// The oldest handshake whose address has not answered within the
  /// deadline, taken off the queue: the endpoint ends it. Nothing once the
  /// oldest still unanswered one is younger than that.
  std::optional<Id> next_expired(Clock::time_point now);
  /// The oldest handshake whose address has not answered, taken off the
  /// queue, so that a proven Client gets its slot; nothing when there is none.
  std::optional<Id> oldest_unanswered();

 private:
  struct Entry {
    std::string source;
    bool unvalidated = false;
    Clock::time_point admitted;
  };

  std::size_t retry_above_;
  std::unordered_map<std::string, Load> sources_;  ///< sources with handshakes in progress
  std::unordered_map<Id, Entry> handshakes_;       ///< those in progress
  std::size_t unvalidated_ = 0;                    ///< handshakes whose address has not answered
  std::deque<Id> unanswered_;  ///< those, oldest first (stale entries skipped)
};

}  // namespace kernel::quic::detail
