// The Documents stream's messages: each variant's body map both ways, and
// their data frames built in place, so a chunk is not copied on its way out.
// Listings and the other nested records are records.cpp's.
#include "kernel/src/messages/codec.hpp"

#include <cstring>

namespace kernel::messages {

using namespace codec;

namespace {

using D = DocumentMsg;

// Hashes are written with bytes and read with hash_from, whose error refuses the message. That
// holds for each hash in this stream.
void encode(BodyMap& m, const D::MirrorHello& x) { m[1] = bytes(x.root_hash); }
void encode(BodyMap&, const D::MirrorUpToDate&) {}
void encode(BodyMap& m, const D::NodeRequest& x) { m[1] = text(x.path); }
void encode(BodyMap& m, const D::Node& x) {
  m[1] = text(x.path);
  m[2] = records(x.items);
}
void encode(BodyMap& m, const D::DocRequest& x) {
  m[1] = text(x.path);
  m[2] = bytes(x.hash);
  m[3] = uint(x.offset);
}
// doc_chunk in the second half of the file writes this same layout by hand. A change of key, order
// or type here must be made there as well.
void encode(BodyMap& m, const D::DocChunk& x) {
  m[1] = uint(x.offset);
  m[2] = bytes(x.data);
}
void encode(BodyMap& m, const D::DocEnd& x) {
  m[1] = bytes(x.hash);
  m[2] = uint(x.size);
}
void encode(BodyMap& m, const D::MirrorAck& x) { m[1] = bytes(x.root_hash); }
void encode(BodyMap& m, const D::MirrorChanged& x) { m[1] = bytes(x.root_hash); }
void encode(BodyMap& m, const D::DocWrite& x) {
  m[1] = text(x.path);
  m[2] = bytes(x.original_hash);
  m[3] = uint(x.size);
}
// The same layout is built by hand in doc_write_chunk. The two must stay in step.
void encode(BodyMap& m, const D::DocWriteChunk& x) {
  m[1] = bytes(x.data);
  m[2] = boolean(x.end);
}
void encode(BodyMap& m, const D::DocMkdir& x) { m[1] = text(x.path); }
void encode(BodyMap& m, const D::DocDelete& x) {
  m[1] = text(x.path);
  m[2] = bytes(x.hash);
}
void encode(BodyMap& m, const D::DocError& x) {
  m[1] = uint(x.code);
  m[2] = text(x.description);
}
void encode(BodyMap& m, const D::DocWriteResult& x) {
  m[1] = uint(x.code);
  m[2] = text(x.description);
  // Written whatever the code is, because decode refuses a result without a hash.
  m[3] = bytes(x.hash);
}

// Each reads the fields of one message; the table picks which by the kind.
Result<D::MirrorHello> decode(Alt<D::MirrorHello>, const BodyMap& m) {
  return D::MirrorHello{TARVO_TRY(hash_from(m, 1))};
}
Result<D::MirrorUpToDate> decode(Alt<D::MirrorUpToDate>, const BodyMap&) {
  return D::MirrorUpToDate{};
}
Result<D::NodeRequest> decode(Alt<D::NodeRequest>, const BodyMap& m) {
  return D::NodeRequest{TARVO_TRY(take_text(m, 1))};
}
Result<D::Node> decode(Alt<D::Node>, const BodyMap& m) {
  D::Node x;
  x.path = TARVO_TRY(take_text(m, 1));
  // An item list is mandatory, so an empty node is sent with an empty array. One item the strict
  // reader refuses fails the whole node.
  auto items = TARVO_TRY(take_array(m, 2));
  x.items = TARVO_TRY(strict_list<Item>(items));
  return x;
}
Result<D::DocRequest> decode(Alt<D::DocRequest>, const BodyMap& m) {
  D::DocRequest x;
  x.path = TARVO_TRY(take_text(m, 1));
  x.hash = TARVO_TRY(hash_from(m, 2));
  // A request may leave the offset out, but a DocChunk may not: the receiver has to know where its
  // data belongs.
  x.offset = defaulted_u64(m, 3);
  return x;
}
Result<D::DocChunk> decode(Alt<D::DocChunk>, const BodyMap& m) {
  D::DocChunk x;
  x.offset = TARVO_TRY(take_u64(m, 1));
  x.data = TARVO_TRY(take_bytes(m, 2));
  return x;
}
Result<D::DocEnd> decode(Alt<D::DocEnd>, const BodyMap& m) {
  D::DocEnd x;
  x.hash = TARVO_TRY(hash_from(m, 1));
  x.size = TARVO_TRY(take_u64(m, 2));
  return x;
}
Result<D::MirrorAck> decode(Alt<D::MirrorAck>, const BodyMap& m) {
  return D::MirrorAck{TARVO_TRY(hash_from(m, 1))};
}
Result<D::MirrorChanged> decode(Alt<D::MirrorChanged>, const BodyMap& m) {
  return D::MirrorChanged{TARVO_TRY(hash_from(m, 1))};
}
Result<D::DocWrite> decode(Alt<D::DocWrite>, const BodyMap& m) {
  D::DocWrite x;
  x.path = TARVO_TRY(take_text(m, 1));
  x.original_hash = TARVO_TRY(hash_from(m, 2));
  // The size may be missing, while the path and the original hash may not.
  x.size = defaulted_u64(m, 3);
  return x;
}
Result<D::DocWriteChunk> decode(Alt<D::DocWriteChunk>, const BodyMap& m) {
  D::DocWriteChunk x;
  x.data = TARVO_TRY(take_bytes(m, 1));
  // Only the data is mandatory. An unreadable end flag does not fail the chunk.
  x.end = bool_flag(m, 2);
  return x;
}
Result<D::DocMkdir> decode(Alt<D::DocMkdir>, const BodyMap& m) {
  return D::DocMkdir{TARVO_TRY(take_text(m, 1))};
}
Result<D::DocDelete> decode(Alt<D::DocDelete>, const BodyMap& m) {
  D::DocDelete x;
  x.path = TARVO_TRY(take_text(m, 1));
  x.hash = TARVO_TRY(hash_from(m, 2));
  return x;
}
Result<D::DocError> decode(Alt<D::DocError>, const BodyMap& m) {
  return D::DocError{TARVO_TRY(take_u32(m, 1)), defaulted_text(m, 2)};
}
Result<D::DocWriteResult> decode(Alt<D::DocWriteResult>, const BodyMap& m) {
  D::DocWriteResult x;
  x.code = TARVO_TRY(take_u32(m, 1));
  x.description = defaulted_text(m, 2);
  // Required even when the code and description report a failure, so a sender must fill in a hash
  // in that case too.
  x.hash = TARVO_TRY(hash_from(m, 3));
  return x;
}

void fields(Dbg& d, const D::MirrorHello& x) { d.f("root_hash", x.root_hash); }
void fields(Dbg&, const D::MirrorUpToDate&) {}
void fields(Dbg& d, const D::NodeRequest& x) { d.f("path", x.path); }
void fields(Dbg& d, const D::Node& x) { d.f("path", x.path).f("items", x.items); }
void fields(Dbg& d, const D::DocRequest& x) {
  d.f("path", x.path).f("hash", x.hash).f("offset", x.offset);
}
void fields(Dbg& d, const D::DocChunk& x) { d.f("offset", x.offset).f("data", x.data); }
void fields(Dbg& d, const D::DocEnd& x) { d.f("hash", x.hash).f("size", x.size); }
void fields(Dbg& d, const D::MirrorAck& x) { d.f("root_hash", x.root_hash); }
void fields(Dbg& d, const D::MirrorChanged& x) { d.f("root_hash", x.root_hash); }
void fields(Dbg& d, const D::DocWrite& x) {
  d.f("path", x.path).f("original_hash", x.original_hash).f("size", x.size);
}
void fields(Dbg& d, const D::DocWriteChunk& x) { d.f("data", x.data).f("end", x.end); }
void fields(Dbg& d, const D::DocMkdir& x) { d.f("path", x.path); }
void fields(Dbg& d, const D::DocDelete& x) { d.f("path", x.path).f("hash", x.hash); }
void fields(Dbg& d, const D::DocError& x) { d.f("code", x.code).f("description", x.description); }
void fields(Dbg& d, const D::DocWriteResult& x) {
  d.f("code", x.code).f("description", x.description).f("hash", x.hash);
}

}  // namespace

// The default is a MirrorHello, so the variant holds a kind from the table from the start.
DocumentMsg::DocumentMsg() : v(MirrorHello{}) {}

Result<Bytes> DocumentMsg::to_frame() const {
  BodyMap m;
  // The general way out, where a chunk's data passes through the map. The builders below produce
  // the same kinds of frame without that step.
  std::visit([&](const auto& x) { encode(m, x); }, v);
  return frame_of(kind(), m);
}

Result<DocumentMsg> DocumentMsg::from_body(std::uint64_t kind, std::span<const std::uint8_t> body) {
  BodyMap m = TARVO_TRY(frame::read_map(body));
  // The kind's place in kKinds is used as the variant index below, so table and variant share one
  // order.
  auto index = kind_index(kKinds, kind);
  if (!index) return Error::format("neznámý typ zprávy Dokumentů {}", kind);
  return with_alternative<Variant>(*index, [&](auto alt) -> Result<DocumentMsg> {
    return DocumentMsg(TARVO_TRY(decode(alt, m)));
  });
}

std::string DocumentMsg::debug() const {
  Dbg d(kKinds[v.index()].name);
  std::visit([&](const auto& x) { fields(d, x); }, v);
  return d.done();
}

// ---------------------------------------------------------------------------
// Frames built in place

namespace {

/// Parts of a frame of `kind` whose body is `body_head`, the data, then `tail`.
FrameParts parts_of(std::uint64_t kind, const std::uint8_t* body_head, std::size_t body_head_size,
                    std::size_t data_size, std::span<const std::uint8_t> tail) {
  FrameParts p;
  // The data is counted although it is not here, because the length goes out before it. With a
  // 9-byte head, 1000 bytes of data and no tail the value is 1009. The kind is not counted.
  const std::uint64_t body = body_head_size + data_size + tail.size();
  // The order is fixed: body length, kind, then the start of the body. n tracks how much of head
  // is filled, since both varints vary in width.
  std::size_t n = frame::put_varint(body, p.head.data());
  n += frame::put_varint(kind, p.head.data() + n);
  std::memcpy(p.head.data() + n, body_head, body_head_size);
  p.head_size = n + body_head_size;
  // Most frames have no tail, and an empty span may point nowhere.
  if (!tail.empty()) std::memcpy(p.tail.data(), tail.data(), tail.size());
  // Set even when nothing was copied, so that the frame's size adds up with a tail of zero.
  p.tail_size = tail.size();
  return p;
}

}  // namespace

// Builds what comes before a chunk's data and leaves the data to the caller, who must place
// exactly size bytes after it. The widest case is three single bytes and two 9-byte heads, 21 in
// all, which fits the 24-byte array.
FrameParts FrameParts::doc_chunk(std::uint64_t offset, std::size_t size) {
  // {1: offset, 2: bytes}: the keys in ascending order, as `write_map` writes them.
  std::uint8_t body[24];
  std::size_t n = 0;
  // CBOR for a map of two pairs, followed by key 1.
  body[n++] = 0xA2;
  body[n++] = 0x01;
  // Major type 0, an unsigned integer, in its shortest fitting width if put_head follows the usual
  // CBOR form: offset 300 is 19 01 2C.
  n += cbor::put_head(0, offset, body + n);
  body[n++] = 0x02;
  // Major type 2, a byte string: only its head with the length is written. The data is the map's
  // last value, so this frame needs no tail.
  n += cbor::put_head(2, size, body + n);
  return parts_of(kind_of<DocumentMsg, DocumentMsg::DocChunk>(), body, n, size, {});
}

// Here the data sits in the middle of the map, so the end flag has to follow it as a tail. For
// 1000 bytes with end set, the body is A2 01 59 03 E8, the data, then 02 F5, 1007 bytes in all.
FrameParts FrameParts::doc_write_chunk(std::size_t size, bool end) {
  // {1: bytes, 2: end}
  std::uint8_t body[16];
  std::size_t n = 0;
  body[n++] = 0xA2;
  body[n++] = 0x01;
  n += cbor::put_head(2, size, body + n);
  // Key 2 and a CBOR boolean, F5 for true and F4 for false. These two bytes are the room the
  // InPlaceFrame buffer keeps after its data.
  const std::uint8_t tail[2] = {0x02, std::uint8_t(end ? 0xF5 : 0xF4)};
  return parts_of(kind_of<DocumentMsg, DocumentMsg::DocWriteChunk>(), body, n, size, tail);
}

// The buffer is laid out as head room, then up to max_data bytes of data, then two bytes for the
// longest tail built above.
InPlaceFrame::InPlaceFrame(std::size_t max_data)
    : buf_(FrameParts::kHeadRoom + max_data + 2), max_data_(max_data) {}

// Completes a frame around data that already lies at kHeadRoom. The size must be the one the parts
// were built with and at most max_data, or the lengths in the head would not match. The returned
// span points into the buffer, so it holds only until the buffer is changed or destroyed.
std::span<const std::uint8_t> InPlaceFrame::frame(const FrameParts& parts, std::size_t size) {
  std::uint8_t* data = buf_.data() + FrameParts::kHeadRoom;
  // The head is pushed up against the data, so the frame has no gap. A 12-byte head starts at
  // kHeadRoom - 12, and the unused bytes before it are not sent.
  std::uint8_t* start = data - parts.head_size;
  std::memcpy(start, parts.head.data(), parts.head_size);
  // The tail follows the actual data, not max_data, so a short last chunk stays contiguous.
  std::memcpy(data + size, parts.tail.data(), parts.tail_size);
  return {start, parts.head_size + size + parts.tail_size};
}

}  // namespace kernel::messages
