#pragma once

#include "kernel/src/stream_kind.hpp"

#include <cstdint>

/// The send priority of each stream kind, the same at both ends of a channel.
namespace kernel::stream_priority {

/// The transport sends higher values first: Control before Conversation
/// before Preview before Documents.
constexpr std::int32_t priority_of(stream_kind::StreamKind kind) {
  switch (kind) {
    case stream_kind::StreamKind::Control: return 30;
    case stream_kind::StreamKind::Conversation: return 20;
    case stream_kind::StreamKind::Documents: return 0;
    case stream_kind::StreamKind::Preview: return 10;
  }
  return 0;
}

}  // namespace kernel::stream_priority
