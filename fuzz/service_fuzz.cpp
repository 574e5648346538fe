// The Service signalling messages on arbitrary bytes: nothing may crash, a
// frame over the 64 KiB limit is refused, and whatever decodes must encode to
// a frame that decodes to the same message.
#include "fuzz/support/fuzz.hpp"
#include "kernel/src/service.hpp"

#include <cstdint>
#include <span>

namespace {

using kernel::service::Message;
using tarvo_fuzz::check;

void try_body(std::uint64_t kind, std::span<const std::uint8_t> body) {
  auto msg = Message::from_body(kind, body);
  if (!msg) return;
  (void)msg->debug();
  auto bytes = msg->to_frame();
  check(bytes.ok());
  auto frame = kernel::service::read_frame(*bytes);
  check(frame.has_value() && frame->ok());
  check((*frame)->kind == msg->kind() && (*frame)->used == bytes->size());
  auto again = Message::from_body((*frame)->kind, (*frame)->body);
  check(again.ok() && *again == *msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvo_fuzz::quiet_logs();
  const std::span<const std::uint8_t> input(data, size);
  // The input as the signalling stream delivers it.
  std::size_t at = 0;
  for (;;) {
    auto frame = kernel::service::read_frame(input.subspan(at));
    if (!frame || !frame->ok()) break;
    check((*frame)->body.size() <= kernel::service::kBodyLimit);
    try_body((*frame)->kind, (*frame)->body);
    at += (*frame)->used;
  }
  // The input as a bare body under the kind of its first byte.
  if (size > 0) try_body(data[0] % 16, input.subspan(1));
  return 0;
}
