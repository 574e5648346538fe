#pragma once

#include "kernel/src/messages/messages.hpp"

#include <cstdint>

/// The send priority of each stream kind, the same at both ends of a channel.
namespace kernel::stream_priority {

/// The transport sends higher values first: Control before Conversation
/// before Preview before Documents.
constexpr std::int32_t priority_of(messages::StreamKind kind) {
  switch (kind) {
    case messages::StreamKind::Control: return 30;
    case messages::StreamKind::Conversation: return 20;
    case messages::StreamKind::Documents: return 0;
    case messages::StreamKind::Preview: return 10;
  }
  return 0;
}

}  // namespace kernel::stream_priority
