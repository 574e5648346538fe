// Frames over an asynchronous byte stream.
//
// A Client stream is read through a `Reader` (its kind first, then one frame
// per call, or raw bytes for a preview tunnel) and written through a `Writer`.
// Both sit on the two narrow halves of `byte_stream`, so the same code runs
// over a QUIC stream and over the in-memory streams below that tests use.
#pragma once

#include "kernel/src/byte_stream.hpp"
#include "kernel/src/error.hpp"
#include "kernel/src/frame.hpp"
#include "kernel/src/stream_kind.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kernel::stream {

using Bytes = std::vector<std::uint8_t>;

/// One frame as the reader hands it out.
struct Frame {
  std::uint64_t kind = 0;
  Bytes body;
};

/// Bytes read from the transport in one step.
inline constexpr std::size_t kReadChunk = 16384;
/// The largest frame: the body limit plus two 8-byte varints.
inline constexpr std::size_t kMaxFrameBytes = frame::kBodyLimit + 16;

/// Turns a receive stream into frames (body limit 1 MiB) or raw bytes.
///
/// Owned by one task. Dropping a pending `next` loses nothing: bytes join the
/// buffer in the step in which their read completes, and a frame leaves the
/// buffer only when `next` returns it. After an error the buffer keeps its bytes.
class Reader {
 public:
  /// A reader with an empty buffer (room for 16 KiB), not ended.
  static Reader from_stream(std::unique_ptr<byte_stream::RecvStream> stream);

  struct Received;
  /// Reads the stream's kind varint and hands over the reader with whatever
  /// followed it still buffered. 1 to 4 name a kind; 0 and above 4 give none.
  /// A stream ending first fails with "proud skončil dřív, než dorazil jeho typ".
  static boost::asio::awaitable<Result<Received>> receive(std::unique_ptr<byte_stream::RecvStream> stream);

  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) noexcept = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  /// The next frame; nothing at a clean end between frames. A stream ending
  /// inside a frame fails with "proud skončil uprostřed rámce ({} B navíc)".
  boost::asio::awaitable<Result<std::optional<Frame>>> next();

  /// Everything buffered or, with an empty buffer, whatever the next read
  /// brings (at least one byte); nothing once the stream has ended. For a
  /// preview tunnel after its opening frame.
  boost::asio::awaitable<Result<std::optional<Bytes>>> next_bytes();
  /// What `next_bytes` hands out, lent from the reader's buffer instead of
  /// copied: valid until the next call on this reader.
  boost::asio::awaitable<Result<std::optional<std::span<const std::uint8_t>>>> next_view();

  /// One read into the buffer: true when bytes were added, false once the
  /// stream has ended (then without touching the stream again).
  boost::asio::awaitable<Result<bool>> refill();

  /// Bytes received and not yet handed out.
  std::size_t buffered() const { return size_ - head_; }
  /// True once the stream has reported its end.
  bool ended() const { return ended_; }

 private:
  explicit Reader(std::unique_ptr<byte_stream::RecvStream> stream);

  std::span<const std::uint8_t> pending() const {
    return std::span<const std::uint8_t>(data_.get() + head_, size_ - head_);
  }
  /// Drops `n` handed-out bytes from the front.
  void consume(std::size_t n);
  /// Moves the pending bytes to the front and makes room for one read.
  void make_room();

  std::unique_ptr<byte_stream::RecvStream> stream_;
  /// The receive buffer. Not a vector: a read goes straight into its free
  /// tail, which need not be zeroed first.
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  /// Bytes at the front already handed out; moved out before each read, so
  /// frames that arrived together cost no shifting between them.
  std::size_t head_ = 0;
  bool ended_ = false;
};

struct Reader::Received {
  std::optional<stream_kind::StreamKind> kind;  ///< none for an unknown kind number
  Reader reader;
};

/// Writes frames or raw bytes to a send stream. Owned by one task. The bytes
/// given to a call must stay valid until its awaitable completes.
class Writer {
 public:
  explicit Writer(std::unique_ptr<byte_stream::SendStream> stream) : stream_(std::move(stream)) {}

  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) noexcept = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Writes one encoded frame (context "zápis rámce" on failure).
  boost::asio::awaitable<Result<void>> send(std::span<const std::uint8_t> frame);
  /// Writes raw bytes (context "zápis bajtů" on failure).
  boost::asio::awaitable<Result<void>> send_raw(std::span<const std::uint8_t> bytes);
  /// Ends the sending direction (context "uzavření proudu" on failure).
  boost::asio::awaitable<Result<void>> finish();
  /// The stream's send priority: Control 30, Conversation 20, Preview 10, Documents 0.
  Result<void> set_priority(std::int32_t priority);
  /// Room for the next writes (`byte_stream::SendStream::reserve`).
  boost::asio::awaitable<Result<std::size_t>> reserve(std::size_t want, bool wait = true);

 private:
  std::unique_ptr<byte_stream::SendStream> stream_;
};

// ---- In-memory streams (tests of this and other modules) ----

/// Two connected ends of an in-memory bidirectional stream: what one end's
/// `send` writes, the other end's `recv` reads, in order. Writes never wait
/// (unbounded buffering). Dropping a `send` half finishes that direction;
/// writing to a direction whose `recv` half is gone fails with "proud byl
/// zavřen". Safe to use from any thread.
std::pair<byte_stream::Duplex, byte_stream::Duplex> memory_pair(boost::asio::any_io_executor executor);

/// A receive stream that hands out the given chunks, one per read (a chunk
/// larger than the read is split over several reads), then ends cleanly, or
/// fails with `end_error` when one is given.
class ScriptedRecv final : public byte_stream::RecvStream {
 public:
  explicit ScriptedRecv(std::vector<Bytes> chunks, std::optional<Error> end_error = {});

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override;

  /// A shared counter of the reads made (it outlives the stream moved into a Reader).
  std::shared_ptr<const std::size_t> reads() const { return reads_; }

 private:
  std::vector<Bytes> chunks_;
  std::size_t chunk_ = 0;   ///< the chunk being handed out
  std::size_t offset_ = 0;  ///< bytes of it already handed out
  std::optional<Error> end_error_;
  std::shared_ptr<std::size_t> reads_ = std::make_shared<std::size_t>(0);
};

/// A send stream that records what is written; it can be told to fail.
class RecordingSend final : public byte_stream::SendStream {
 public:
  /// What the stream saw; shared so a test keeps it after the stream is moved.
  struct Log {
    Bytes written;
    bool finished = false;
    std::optional<std::int32_t> priority;
    bool fail = false;  ///< when set, every call fails with "proud byl zrušen"
  };

  RecordingSend() = default;

  boost::asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<Result<void>> finish() override;
  Result<void> set_priority(std::int32_t priority) override;

  std::shared_ptr<Log> log() const { return log_; }

 private:
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

}  // namespace kernel::stream
