// The Preview stream's opening messages, both ways, and their frames. What
// follows them on the stream is raw bytes, which the tunnels carry.
#include "kernel/src/messages/codec.hpp"

namespace kernel::messages {

using namespace codec;

namespace {

using P = PreviewMsg;

// Each reads the fields of one message; the table picks which by the kind.
Result<P::PreviewOpen> decode(Alt<P::PreviewOpen>, const BodyMap& m) {
  std::uint64_t port = TARVO_TRY(take_u64(m, 1));
  if (port > kU16Max) return Error("klíč 1 není kladné celé číslo");
  return P::PreviewOpen{static_cast<std::uint16_t>(port)};
}
Result<P::PreviewOpened> decode(Alt<P::PreviewOpened>, const BodyMap&) {
  return P::PreviewOpened{};
}
Result<P::PreviewRejected> decode(Alt<P::PreviewRejected>, const BodyMap& m) {
  return P::PreviewRejected{TARVO_TRY(take_u32(m, 1)), defaulted_text(m, 2)};
}

}  // namespace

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
  auto index = kind_index(kKinds, kind);
  if (!index) return Error::format("neznámý typ zprávy Náhledu {}", kind);
  return with_alternative<Variant>(*index, [&](auto alt) -> Result<PreviewMsg> {
    return PreviewMsg(TARVO_TRY(decode(alt, m)));
  });
}

std::string PreviewMsg::debug() const {
  Dbg d(kKinds[v.index()].name);
  std::visit(Overloaded{
                 [&](const PreviewOpen& x) { d.f("port", x.port); },
                 [&](const PreviewOpened&) {},
                 [&](const PreviewRejected& x) {
                   d.f("code", x.code).f("description", x.description);
                 },
             },
             v);
  return d.done();
}

}  // namespace kernel::messages
