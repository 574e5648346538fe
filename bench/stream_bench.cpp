// The stream reader assembling frames from reads of 1 byte and of 16 KiB.
#include "kernel/src/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

namespace {

namespace asio = boost::asio;
using namespace kernel::stream;

// Hands out one prepared buffer in reads of at most `step` bytes.
class SlicedRecv final : public kernel::byte_stream::RecvStream {
 public:
  // Keeps a reference to the caller's buffer, so that buffer must outlive the stream and every
  // read from it.
  SlicedRecv(const Bytes& data, std::size_t step) : data_(data), step_(step) {}
  asio::awaitable<kernel::Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    // The smallest of the three limits wins: with step 16384, 100 bytes left and room for 4096, n
    // is 100. Once the buffer is used up, n is 0.
    const std::size_t n = std::min({step_, into.size(), data_.size() - at_});
    std::memcpy(into.data(), data_.data() + at_, n);
    at_ += n;
    co_return n;
  }

 private:
  const Bytes& data_;
  std::size_t step_;
  std::size_t at_ = 0;
};

// 1000 frames of about 100 body bytes each.
Bytes event_stream() {
  Bytes out;
  for (int i = 0; i < 1000; ++i) {
    kernel::frame::BodyMap body{{1, kernel::cbor::Value::uint(static_cast<std::uint64_t>(i))},
                                {2, kernel::cbor::Value::text(std::string(90, 'x'))}};
    auto f = kernel::frame::write_frame(3, kernel::frame::write_map(body).value()).value();
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

void BM_ReaderFrames(benchmark::State& state) {
  const Bytes data = event_stream();
  const auto step = static_cast<std::size_t>(state.range(0));
  // Counts across all iterations, so unlike the byte total it is not multiplied at the end.
  std::size_t frames = 0;
  for (auto _ : state) {
    // A context that has run out of work stays stopped until restarted, so each iteration makes a
    // new one.
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Reader r = Reader::from_stream(std::make_unique<SlicedRecv>(data, step));
          for (;;) {
            auto f = co_await r.next();
            if (!f.ok() || !f->has_value()) break;
            ++frames;
          }
        },
        asio::detached);
    // Returns only when the coroutine has finished, which keeps its by-reference captures valid
    // throughout.
    io.run();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}

// The argument is the step: 1 delivers every frame byte by byte, while 16384 allows over a hundred
// frames per read.
BENCHMARK(BM_ReaderFrames)->Arg(1)->Arg(16384)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
