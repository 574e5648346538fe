// The two narrow halves of an asynchronous byte stream, `RecvStream` and
// `SendStream`, which the QUIC engine hands out and the frame reader and writer
// (`stream`) run over. Nothing here knows frames or stream kinds.
//
// The halves of one stream are separate objects on purpose: a Control stream
// has one task reading while another writes, each owning its half.
#pragma once

#include "kernel/src/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kernel::byte_stream {

/// The receiving half of a byte stream.
///
/// Owned by one task at a time; calls are never concurrent on one object.
/// An implementation may be driven from any thread of the io_context.
class RecvStream {
 public:
  virtual ~RecvStream() = default;

  /// Waits for at least one byte and copies up to `into.size()` bytes into
  /// `into`. Returns the number copied; 0 means the peer ended the stream
  /// cleanly (and every later call returns 0 again). A reset or a lost
  /// connection is an error with the transport's text.
  ///
  /// Cancellation (a lost `||` race, a dropped task) must not lose data: the
  /// operation either completes with bytes copied, or is abandoned with every
  /// byte still waiting for the next call. It may throw on cancellation the way
  /// Asio operations do.
  virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) = 0;
};

/// The sending half of a byte stream. Owned by one task at a time.
///
/// Dropping it without `finish` ends the direction as `finish` would.
class SendStream {
 public:
  virtual ~SendStream() = default;

  /// Queues all of `bytes` for sending; completes once the transport has taken
  /// them (flow control may make it wait). Fails once the stream is finished,
  /// reset or its connection is gone.
  virtual boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) = 0;
  /// Ends the sending direction after everything written so far. Fails when the
  /// direction is already finished or reset.
  virtual boost::asio::awaitable<Result<void>> finish() = 0;
  /// The transport sends data of higher-priority streams first. Fails when the
  /// stream is already closed.
  virtual Result<void> set_priority(std::int32_t priority) = 0;
  /// Holds back room for up to `want` bytes of this stream's next writes,
  /// giving back whatever an earlier call held: a sender reads its source only
  /// as far as the peer takes it. Returns the bytes held, at least some once the
  /// transport has room; 0 for `want` 0, or without `wait` when there is no room
  /// now. Writes use the room before anything else. A stream that buffers
  /// without bound grants everything at once.
  virtual boost::asio::awaitable<Result<std::size_t>> reserve(std::size_t want, bool wait = true);
};

/// Both halves of one bidirectional stream.
struct Duplex {
  std::unique_ptr<RecvStream> recv;
  std::unique_ptr<SendStream> send;
};

}  // namespace kernel::byte_stream
