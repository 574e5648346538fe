// The kind a Client stream opens with, its first varint. A header of its own
// below the message catalogue, which names it `messages::StreamKind`, so that
// the frame reader can hand it out without the catalogue.
#pragma once

#include <cstdint>

namespace kernel::stream_kind {

/// The enumerator values are the wire values.
enum class StreamKind : std::uint8_t { Control = 1, Conversation = 2, Documents = 3, Preview = 4 };

}  // namespace kernel::stream_kind
