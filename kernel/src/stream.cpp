/*
 * Cuts a received byte stream into frames or raw pieces, passes outgoing bytes to a send stream,
 * and supplies in-memory, scripted and recording streams that can take a transport's place. The
 * reader's unread bytes are the window from `head_` to `size_`: `refill` appends at its tail, and
 * the reading calls take from its front, refilling only when the window holds too little.
 * `receive` takes the kind varint first, and the same reader then carries on with whatever
 * follows. In the in-memory pair, the two halves of a direction share one `Pipe`, whose mutex
 * guards its state.
 */
#include "kernel/src/stream.hpp"

#include "kernel/src/messages/messages.hpp"
#include "kernel/src/runtime_condition.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace kernel::stream {

namespace asio = boost::asio;

// ---- Reader ----

Reader::Reader(std::unique_ptr<byte_stream::RecvStream> stream)
    : stream_(std::move(stream)),
      data_(new std::uint8_t[kReadChunk]),
      capacity_(kReadChunk) {}

Reader Reader::from_stream(std::unique_ptr<byte_stream::RecvStream> stream) { return Reader(std::move(stream)); }

// `n` must not exceed `buffered()`. Emptying the window resets both indices, which spares the next
// `make_room` its move: with 10 bytes held, consuming 4 leaves `head_` at 4, and consuming 6 more
// puts both back to 0.
void Reader::consume(std::size_t n) {
  head_ += n;
  if (head_ == size_) head_ = size_ = 0;
}

void Reader::make_room() {
  if (head_ > 0) {
    // Source and destination may overlap, hence memmove and not memcpy.
    std::memmove(data_.get(), data_.get() + head_, size_ - head_);
    size_ -= head_;
    head_ = 0;
  }
  if (capacity_ - size_ >= kReadChunk) return;
  // With 100 bytes pending in the first 16384-byte buffer only 16284 are free, so the buffer
  // doubles to 32768. `refill` relies on a full `kReadChunk` being free after this call.
  const std::size_t grown = std::max(capacity_ * 2, size_ + kReadChunk);
  std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[grown]);
  std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = grown;
}

asio::awaitable<Result<bool>> Reader::refill() {
  if (ended_) co_return false;
  // Tested before the read, so the buffer can pass the limit by up to one chunk but grows no
  // further. A frame of exactly `kMaxFrameBytes` still fits.
  if (buffered() > kMaxFrameBytes)
    co_return Error::format("proud poslal {} B bez celého rámce", buffered());
  make_room();
  // The bytes join the buffer in the step in which the read completes, so an
  // abandoned wait loses nothing.
  auto got = co_await stream_->read_some(std::span(data_.get() + size_, kReadChunk));
  // A failed read leaves `ended_` false and the window as it was, so a later call tries the stream
  // again.
  if (!got) co_return std::move(got).error().context("čtení proudu");
  // The clamp keeps `size_` inside the room just made, whatever count the stream reports.
  const std::size_t n = std::min(*got, kReadChunk);
  size_ += n;
  if (n == 0) {
    ended_ = true;
    co_return false;
  }
  co_return true;
}

asio::awaitable<Result<std::optional<Frame>>> Reader::next() {
  for (;;) {
    // An empty optional means the frame is still incomplete, while an error inside it means the
    // bytes are malformed. The error path consumes nothing, so calling again meets the same bytes.
    if (auto f = frame::read_frame(pending())) {
      if (!*f) co_return std::move(*f).error();
      Frame out{(*f)->kind, std::move((*f)->body)};
      consume((*f)->used);
      co_return std::optional<Frame>(std::move(out));
    }
    auto more = co_await refill();
    if (!more) co_return std::move(more).error();
    if (*more) continue;
    // The stream has ended here. An empty window means it ended between frames; leftover bytes are
    // a frame cut short.
    if (buffered() == 0) co_return std::optional<Frame>();
    co_return Error::format("proud skončil uprostřed rámce ({} B navíc)", buffered());
  }
}

// Bytes that arrived behind the last frame come out first, without a read, so switching from
// `next` to raw bytes loses nothing.
asio::awaitable<Result<std::optional<Bytes>>> Reader::next_bytes() {
  if (buffered() == 0) {
    auto more = co_await refill();
    if (!more) co_return std::move(more).error();
    if (!*more) co_return std::optional<Bytes>();
  }
  const auto rest = pending();
  Bytes out(rest.begin(), rest.end());
  head_ = size_ = 0;
  co_return std::optional<Bytes>(std::move(out));
}

asio::awaitable<Result<std::optional<std::span<const std::uint8_t>>>> Reader::next_view() {
  using View = std::optional<std::span<const std::uint8_t>>;
  if (buffered() == 0) {
    auto more = co_await refill();
    if (!more) co_return std::move(more).error();
    if (!*more) co_return View();
  }
  // The bytes stay where they are until the next read writes over them.
  const auto rest = pending();
  // Only the indices are reset, so the lent span still points at live memory, but `buffered()`
  // already counts those bytes as handed out.
  head_ = size_ = 0;
  co_return View(rest);
}

asio::awaitable<Result<Reader::Received>> Reader::receive(std::unique_ptr<byte_stream::RecvStream> stream) {
  Reader reader = from_stream(std::move(stream));
  for (;;) {
    if (auto v = frame::read_varint(reader.pending())) {
      // Only the varint is dropped. If a whole frame came in the same read, the first `next`
      // returns it without touching the stream.
      reader.consume(v->used);
      co_return Received{messages::stream_kind_from_u64(v->value), std::move(reader)};
    }
    auto more = co_await reader.refill();
    if (!more) co_return std::move(more).error();
    if (!*more) co_return Error("proud skončil dřív, než dorazil jeho typ");
  }
}

// ---- Writer ----

asio::awaitable<Result<void>> Writer::send(std::span<const std::uint8_t> frame) {
  // Differs from `send_raw` only in the error context; the caller must have encoded the frame
  // already.
  co_return (co_await stream_->write(frame)).context("zápis rámce");
}

asio::awaitable<Result<void>> Writer::send_raw(std::span<const std::uint8_t> bytes) {
  co_return (co_await stream_->write(bytes)).context("zápis bajtů");
}

asio::awaitable<Result<void>> Writer::finish() {
  co_return (co_await stream_->finish()).context("uzavření proudu");
}

Result<void> Writer::set_priority(std::int32_t priority) { return stream_->set_priority(priority); }

asio::awaitable<Result<std::size_t>> Writer::reserve(std::size_t want, bool wait) {
  auto held = co_await stream_->reserve(want, wait);
  if (!held) co_return std::move(held).error().context("zápis bajtů");
  co_return held;
}

// ---- In-memory pair ----

namespace {

// One direction of an in-memory stream.
//
// The reader waits on a condition over the pipe's own state, checked under
// its mutex: a write between the reader's look and its wait cannot be missed.
// (An Asio channel used as a doorbell did miss it: in Boost 1.81 a cancelled
// receive leaves the channel refusing try_send until the next receive starts.)
struct Pipe {
  /// Wakes the reader. Called with the mutex held.
  void ring(kernel::runtime::Wakeups& wake) { readable.notify_all(wake); }

  std::mutex mutex;
  std::deque<std::uint8_t> data;
  bool finished = false;     ///< the sending half has ended the direction
  bool reader_gone = false;  ///< the receiving half has been dropped
  // Declared after the mutex it is bound to, so it is built after it and destroyed before it.
  kernel::runtime::Condition readable{mutex};
};

class MemoryRecv final : public byte_stream::RecvStream {
 public:
  explicit MemoryRecv(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  // Nobody is woken, since only the reader waits on this pipe; later writes see the flag and fail.
  ~MemoryRecv() override {
    std::lock_guard lock(pipe_->mutex);
    pipe_->reader_gone = true;
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    // The local copy keeps the pipe alive across the wait, even if this object is destroyed
    // meanwhile.
    auto pipe = pipe_;
    for (;;) {
      {
        // The inner block releases the lock before the wait below; holding it while suspended
        // would block the writer that has to end the wait.
        std::lock_guard lock(pipe->mutex);
        // Data is looked at before `finished`, so bytes written before the end are still
        // delivered. With 5 bytes held and room for 3, successive reads give 3, then 2.
        if (!pipe->data.empty()) {
          const std::size_t n = std::min(into.size(), pipe->data.size());
          std::copy_n(pipe->data.begin(), n, into.begin());
          pipe->data.erase(pipe->data.begin(), pipe->data.begin() + static_cast<std::ptrdiff_t>(n));
          co_return n;
        }
        if (pipe->finished) co_return std::size_t{0};
      }
      // Throws on cancellation; nothing has been taken from the pipe then.
      co_await pipe->readable.wait(pipe, [&] { return !pipe->data.empty() || pipe->finished; });
    }
  }

 private:
  std::shared_ptr<Pipe> pipe_;
};

class MemorySend final : public byte_stream::SendStream {
 public:
  explicit MemorySend(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}
  ~MemorySend() override {
    // Declared before the lock, so it is destroyed after the mutex is released; `write` and
    // `finish` keep the same order.
    kernel::runtime::Wakeups wake;
    std::lock_guard lock(pipe_->mutex);
    pipe_->finished = true;
    pipe_->ring(wake);
  }

  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) override {
    kernel::runtime::Wakeups wake;
    std::lock_guard lock(pipe_->mutex);
    if (pipe_->finished) co_return Error("proud je už ukončený");
    if (pipe_->reader_gone) co_return Error("proud byl zavřen");
    // The whole span goes in under one lock, so the bytes of two writes cannot interleave.
    pipe_->data.insert(pipe_->data.end(), bytes.begin(), bytes.end());
    pipe_->ring(wake);
    co_return success();
  }

  asio::awaitable<Result<void>> finish() override {
    kernel::runtime::Wakeups wake;
    std::lock_guard lock(pipe_->mutex);
    // A second call fails, but a departed reader does not matter here, unlike in `write`.
    if (pipe_->finished) co_return Error("proud je už ukončený");
    pipe_->finished = true;
    pipe_->ring(wake);
    co_return success();
  }

  // The priority itself is discarded; only an ended direction is reported.
  Result<void> set_priority(std::int32_t) override {
    std::lock_guard lock(pipe_->mutex);
    if (pipe_->finished) return Error("proud je už ukončený");
    return success();
  }

 private:
  std::shared_ptr<Pipe> pipe_;
};

}  // namespace

// A waiting reader is resumed on its own executor; the one given is not needed.
std::pair<byte_stream::Duplex, byte_stream::Duplex> memory_pair(asio::any_io_executor) {
  auto a_to_b = std::make_shared<Pipe>();
  auto b_to_a = std::make_shared<Pipe>();
  // The pipes are crossed: `a` reads what `b` sends and the reverse. Each pipe lives until both
  // its halves are gone.
  byte_stream::Duplex a{std::make_unique<MemoryRecv>(b_to_a), std::make_unique<MemorySend>(a_to_b)};
  byte_stream::Duplex b{std::make_unique<MemoryRecv>(a_to_b), std::make_unique<MemorySend>(b_to_a)};
  return {std::move(a), std::move(b)};
}

// ---- Scripted and recording streams ----

ScriptedRecv::ScriptedRecv(std::vector<Bytes> chunks, std::optional<Error> end_error)
    : chunks_(std::move(chunks)), end_error_(std::move(end_error)) {}

asio::awaitable<Result<std::size_t>> ScriptedRecv::read_some(std::span<std::uint8_t> into) {
  ++*reads_;
  // Steps past used-up and empty chunks alike. Chunks of 3, 0 and 2 bytes read with room for 2
  // give 2, 1, 2 and then 0.
  while (chunk_ < chunks_.size() && offset_ == chunks_[chunk_].size()) {
    ++chunk_;  // an empty chunk would read as the end: skip it
    offset_ = 0;
  }
  if (chunk_ == chunks_.size()) {
    if (end_error_) co_return *end_error_;
    co_return std::size_t{0};
  }
  const Bytes& c = chunks_[chunk_];
  const std::size_t n = std::min(into.size(), c.size() - offset_);
  if (n > 0) std::memcpy(into.data(), c.data() + offset_, n);  // an empty `into` may point nowhere
  offset_ += n;
  co_return n;
}

asio::awaitable<Result<void>> RecordingSend::write(std::span<const std::uint8_t> bytes) {
  // Looked up on each call, so a holder of the log can make the stream fail midway.
  if (log_->fail) co_return Error("proud byl zrušen");
  log_->written.insert(log_->written.end(), bytes.begin(), bytes.end());
  co_return success();
}

asio::awaitable<Result<void>> RecordingSend::finish() {
  if (log_->fail) co_return Error("proud byl zrušen");
  if (log_->finished) co_return Error("proud je už ukončený");
  log_->finished = true;
  co_return success();
}

Result<void> RecordingSend::set_priority(std::int32_t priority) {
  if (log_->fail) return Error("proud byl zrušen");
  log_->priority = priority;
  return success();
}

}  // namespace kernel::stream
