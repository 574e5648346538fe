// The Preview stream's messages.
#include "kernel/src/messages/codec.hpp"

namespace kernel::messages {

using namespace codec;

PreviewMsg::PreviewMsg() : v(PreviewOpen{}) {}

Result<Bytes> PreviewMsg::to_frame() const {
  BodyMap m;
  std::visit(Overloaded{
                 [&](const PreviewOpen& x) { m[1] = uint(x.port); },
                 [&](const PreviewOpened&) {},
                 [&](const PreviewRejected& x) {
                   m[1] = uint(x.code);
                   m[2] = text(x.description);
                 },
             },
             v);
  return frame_of(kind(), m);
}

Result<PreviewMsg> PreviewMsg::from_body(std::uint64_t kind, std::span<const std::uint8_t> body) {
  BodyMap m = TARVO_TRY(frame::read_map(body));
  switch (kind) {
    case 1: {
      std::uint64_t port = TARVO_TRY(take_u64(m, 1));
      if (port > kU16Max) return Error("klíč 1 není kladné celé číslo");
      return PreviewMsg(PreviewOpen{static_cast<std::uint16_t>(port)});
    }
    case 2:
      return PreviewMsg(PreviewOpened{});
    case 3:
      return PreviewMsg(PreviewRejected{TARVO_TRY(take_u32(m, 1)), defaulted_text(m, 2)});
    default:
      return Error::format("neznámý typ zprávy Náhledu {}", kind);
  }
}

std::string PreviewMsg::debug() const {
  return std::visit(
      Overloaded{
          [](const PreviewOpen& x) { return Dbg("PreviewOpen").f("port", x.port).done(); },
          [](const PreviewOpened&) { return std::string("PreviewOpened"); },
          [](const PreviewRejected& x) {
            return Dbg("PreviewRejected").f("code", x.code).f("description", x.description).done();
          },
      },
      v);
}

}  // namespace kernel::messages
