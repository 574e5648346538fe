// Frame and body map encoding and decoding: a small event and a 64 KiB chunk.
#include "kernel/src/frame.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace kernel::frame;

// About 100 bytes of body, shaped like a conversation event carrying a text delta.
BodyMap event_body() {
  return BodyMap{
      {1, Value::uint(123456)},
      {2, Value::uint(2)},
      {3, Value::array({Value::text("Tady je kousek odpovědi agenta, který právě dorazil."),
                        Value::uint(1734280000), Value::boolean(false)})},
      {4, Value::bytes(Bytes(16, 0xab))},
  };
}

// A document chunk: an offset, a flag and 64 KiB of content.
BodyMap chunk_body() {
  return BodyMap{
      {1, Value::text("docs/navod.md")},
      {2, Value::uint(65536 * 3)},
      {3, Value::bytes(Bytes(65536, 0x5a))},
      {4, Value::boolean(false)},
  };
}

void encode(benchmark::State& state, const BodyMap& body) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = write_frame(3, write_map(body).value()).value();
    bytes += frame.size();
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void decode(benchmark::State& state, const BodyMap& body) {
  const Bytes frame = write_frame(3, write_map(body).value()).value();
  for (auto _ : state) {
    auto f = read_frame(frame);
    auto map = read_map((*f)->body);
    benchmark::DoNotOptimize(map->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

void BM_EncodeEvent(benchmark::State& state) { encode(state, event_body()); }
void BM_DecodeEvent(benchmark::State& state) { decode(state, event_body()); }
void BM_EncodeChunk64K(benchmark::State& state) { encode(state, chunk_body()); }
void BM_DecodeChunk64K(benchmark::State& state) { decode(state, chunk_body()); }

BENCHMARK(BM_EncodeEvent);
BENCHMARK(BM_DecodeEvent);
BENCHMARK(BM_EncodeChunk64K);
BENCHMARK(BM_DecodeChunk64K);

}  // namespace

BENCHMARK_MAIN();
