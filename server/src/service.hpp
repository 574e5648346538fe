// The Service link's face toward the Server core: the process-wide slot that
// holds the outgoing queue of the latest login, and the push notifications the
// core hands to it.
#pragma once

#include "kernel/src/runtime.hpp"
#include "kernel/src/service.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace server::service {

/// A sending end of a Service connection's outgoing queue (never waits).
using Outgoing = kernel::runtime::UnboundedSender<kernel::service::Message>;

/// The outgoing queue of the most recent login that reached `Registered`.
/// Empty until the first such login; each later one replaces it; nothing
/// empties it again. The mutex is held only to copy or replace, never across
/// a wait, and never taken while the Server core holds its store lock.
struct SenderSlot {
  std::mutex mutex;
  std::optional<Outgoing> sender;

  /// Puts a copy of a login's sender in the slot, dropping the earlier one.
  void replace(Outgoing tx);
  /// A copy of the sender held, if any.
  std::optional<Outgoing> copy();
};

/// The process's only slot.
extern SenderSlot SENDER;

/// True once any login has reached `Registered` (whether that link still runs is not tested).
bool can_notify();

/// Queues a push notification for one device on the latest login's link:
/// platform 2 is Android, anything else iOS. Never waits, never fails; each
/// outcome is logged.
void notify(std::string_view token, std::uint32_t platform, kernel::service::NotificationKind kind);

}  // namespace server::service
