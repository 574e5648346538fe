// Frames, body maps and the CBOR decoder on arbitrary bytes: nothing may crash,
// and whatever decodes must re-encode to something that decodes the same.
#include "fuzz/support/fuzz.hpp"
#include "kernel/src/cbor.hpp"
#include "kernel/src/frame.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using tarvo_fuzz::check;

// Encoding is canonical, so a second round must give the same bytes (this also
// holds for NaN, which never compares equal to itself).
void roundtrip_value(const kernel::cbor::Value& value) {
  const auto once = kernel::cbor::encode(value);
  auto again = kernel::cbor::decode(once);
  check(again.ok() && again->used == once.size());
  check(kernel::cbor::encode(again->value) == once);
}

void roundtrip_body(std::span<const std::uint8_t> body) {
  auto map = kernel::frame::read_map(body);
  if (!map) return;
  const auto written = kernel::frame::write_map(*map);
  check(written.ok());
  auto back = kernel::frame::read_map(*written);
  check(back.ok() && back->size() == map->size());
  check(kernel::frame::write_map(*back).value() == *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  if (auto item = kernel::cbor::decode(input)) {
    check(item->used >= 1 && item->used <= size);
    roundtrip_value(item->value);
  }
  roundtrip_body(input);

  // The input as a stream of frames, consumed the way the stream reader does.
  std::size_t at = 0;
  for (;;) {
    auto frame = kernel::frame::read_frame(input.subspan(at));
    if (!frame || !frame->ok()) break;
    const auto& f = frame->value();
    check(f.used > f.body.size() && f.used <= size - at);
    check(f.body.size() <= kernel::frame::kBodyLimit);
    roundtrip_body(f.body);
    auto rebuilt = kernel::frame::write_frame(f.kind, f.body);
    check(rebuilt.ok() && rebuilt->size() <= f.used);
    at += f.used;
  }

  if (auto v = kernel::frame::read_varint(input)) {
    kernel::frame::Bytes out;
    check(kernel::frame::write_varint(v->value, out).ok());
    check(kernel::frame::read_varint(out)->value == v->value);
  }
  return 0;
}
