// Every message decoder, the event decoder and the pairing-code decoder on
// arbitrary bytes: nothing may crash, and whatever decodes must encode to a
// frame that decodes to the same message.
#include "fuzz/support/fuzz.hpp"
#include "kernel/src/frame.hpp"
#include "kernel/src/messages/messages.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace {

using namespace kernel::messages;

using tarvo_fuzz::check;

template <class M>
void try_family(std::uint64_t kind, std::span<const std::uint8_t> body) {
  auto msg = M::from_body(kind, body);
  if (!msg) return;
  (void)msg->debug();
  auto bytes = msg->to_frame();
  check(bytes.ok());
  auto frame = kernel::frame::read_frame(*bytes);
  check(frame.has_value() && frame->ok());
  check((*frame)->kind == msg->kind() && (*frame)->used == bytes->size());
  auto again = M::from_body((*frame)->kind, (*frame)->body);
  check(again.ok() && *again == *msg);
}

void try_body(std::uint64_t kind, std::span<const std::uint8_t> body) {
  try_family<Control>(kind, body);
  try_family<Conversational>(kind, body);
  try_family<DocumentMsg>(kind, body);
  try_family<PreviewMsg>(kind, body);
}

void try_events(std::span<const std::uint8_t> body) {
  auto map = kernel::frame::read_map(body);
  if (!map) return;
  for (std::uint64_t number = 0; number <= 13; ++number) {
    EventKind kind = EventKind::from_map(number, *map);
    (void)kind.debug();
    BodyMap written;
    kind.write_into(written);
    check(EventKind::from_map(kind.number(), written) == kind);
  }
}

void try_pairing_code(std::string_view text) {
  auto code = PairingCode::decode(text);
  if (!code) return;
  auto encoded = code->encode();
  check(encoded.ok());
  auto again = PairingCode::decode(*encoded);
  check(again.ok() && *again == *code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  // The input as a stream of frames, as a stream reader delivers them.
  std::size_t at = 0;
  for (;;) {
    auto frame = kernel::frame::read_frame(input.subspan(at));
    if (!frame || !frame->ok()) break;
    try_body((*frame)->kind, (*frame)->body);
    try_events((*frame)->body);
    at += (*frame)->used;
  }

  // The input as a bare body under the kind of its first byte.
  if (size > 0) try_body(data[0] % 24, input.subspan(1));

  try_pairing_code(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
