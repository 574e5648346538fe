/*
 * Turns message bodies into length-prefixed bytes and back. Writing goes from a body map through
 * write_map to CBOR bytes, which write_frame puts behind two varints. Reading runs the other way,
 * from read_frame to read_map, after which the accessors pull out single fields. No state is kept
 * between calls: an incomplete buffer gives nothing, so the caller gathers more bytes and calls
 * again from the same start.
 */
#include "kernel/src/frame.hpp"

#include <algorithm>

#include <limits>

namespace kernel::frame {

// The top two bits of the first byte hold the length as a power of two, the other bits the value
// in big-endian order. 300 is 0x01 0x2C in two bytes, and with the prefix 0x40 it becomes 0x41
// 0x2C.
std::size_t put_varint(std::uint64_t value, std::uint8_t* out) {
  std::size_t len;
  std::uint8_t prefix;
  if (value < 64) {
    len = 1, prefix = 0x00;
  } else if (value < 16384) {
    len = 2, prefix = 0x40;
  } else if (value < 1073741824) {
    len = 4, prefix = 0x80;
  } else {
    len = 8, prefix = 0xC0;
  }
  for (std::size_t i = 0; i < len; ++i)
    out[i] = static_cast<std::uint8_t>(value >> (8 * (len - 1 - i)));
  // The thresholds above leave the top two bits clear for the prefix. A value over kVarintMax
  // would lose its own bits there and read back as another number.
  out[0] |= prefix;
  return len;
}

Result<void> write_varint(std::uint64_t value, Bytes& out) {
  // Checked here because put_varint has no way to report a failure.
  if (value > kVarintMax) return Error::format("hodnota {} se do varintu nevejde", value);
  std::uint8_t bytes[kMaxVarintSize];
  const std::size_t n = put_varint(value, bytes);
  out.insert(out.end(), bytes, bytes + n);
  return success();
}

std::optional<Varint> read_varint(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const std::size_t len = std::size_t{1} << (bytes[0] >> 6);
  if (bytes.size() < len) return std::nullopt;
  // Drops the length bits: 0x41 0x2C starts as 1, then 1 << 8 | 0x2C gives 300. An encoding longer
  // than needed is accepted too.
  std::uint64_t value = bytes[0] & 0x3F;
  for (std::size_t i = 1; i < len; ++i) value = (value << 8) | bytes[i];
  return Varint{value, len};
}

Result<Bytes> write_frame(std::uint64_t kind, std::span<const std::uint8_t> body) {
  Bytes out;
  // Room for two varints of up to 4 bytes each; with longer ones the vector just grows.
  out.reserve(body.size() + 8);
  // The length counts the body alone, without the kind; read_frame_limited relies on that.
  TARVO_TRY(write_varint(body.size(), out));
  TARVO_TRY(write_varint(kind, out));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The optional tells whether enough bytes have arrived, the Result inside it whether the frame is
// acceptable. For 01 05 A0 the length is 1, the kind 5 and the head 2, so `used` is 3.
std::optional<Result<Frame>> read_frame_limited(std::span<const std::uint8_t> bytes,
                                                std::uint64_t limit) {
  const auto length = read_varint(bytes);
  if (!length) return std::nullopt;
  // Refused as soon as the length is known, so an oversized body is never buffered.
  if (length->value > limit)
    return Result<Frame>(Error::format("rámec hlásí tělo {} B, mez je {} B", length->value, limit));
  const auto kind = read_varint(bytes.subspan(length->used));
  if (!kind) return std::nullopt;
  const std::size_t head = length->used + kind->used;
  // Cannot wrap: both varints were read from this buffer, so `head` is at most its size.
  if (bytes.size() - head < length->value) return std::nullopt;
  const auto body = bytes.subspan(head, length->value);
  // The body is copied, so the frame may outlive the caller's buffer.
  return Result<Frame>(Frame{kind->value, Bytes(body.begin(), body.end()), head + body.size()});
}

std::optional<Result<Frame>> read_frame(std::span<const std::uint8_t> bytes) {
  return read_frame_limited(bytes, kBodyLimit);
}

namespace {

/// Whether every text inside `value` is UTF-8: a peer's decoder refuses the
/// whole message otherwise, so it is never written.
bool texts_valid(const Value& value) {
  if (value.is_text()) return cbor::valid_utf8(value.as_text());
  if (value.is_array()) return std::all_of(value.as_array().begin(), value.as_array().end(), texts_valid);
  if (value.is_map()) {
    // Keys can hold texts as well, so both sides of a pair are walked.
    for (const auto& [k, v] : value.as_map())
      if (!texts_valid(k) || !texts_valid(v)) return false;
    return true;
  }
  if (const auto* tag = std::get_if<cbor::Tag>(&value.v))
    return std::all_of(tag->inner.begin(), tag->inner.end(), texts_valid);
  // Byte strings end up here and may hold any bytes.
  return true;
}

}  // namespace

// Every value is checked before anything is encoded, so a bad text fails under the key of its
// top-level field, however deep it sits.
Result<Bytes> write_map(const BodyMap& map) {
  for (const auto& [key, value] : map)
    if (!texts_valid(value)) return Error::format("pole {} zprávy není platné UTF-8", key);
  // The body map is already in key order: write the head, then each pair.
  Bytes out = cbor::encode(Value::uint(map.size()));
  // For 3 entries the integer 0x03 becomes the map head 0xA3. From 24 entries on, the count bytes
  // that follow stay as they are.
  out[0] = static_cast<std::uint8_t>((out[0] & 0x1F) | 0xA0);  // major type 5, same argument
  for (const auto& [key, value] : map) {
    cbor::encode_into(Value::uint(key), out);
    cbor::encode_into(value, out);
  }
  return out;
}

Result<BodyMap> read_map(std::span<const std::uint8_t> body) {
  auto decoded = cbor::decode(body);
  if (!decoded) return std::move(decoded).error().context("čtení CBOR");
  auto& value = decoded->value;
  if (!value.is_map()) return Error("tělo zprávy není mapa");
  BodyMap out;
  for (auto& [key, v] : std::get<cbor::Map>(value.v)) {
    if (!key.is_unsigned()) continue;  // a newer or foreign peer's extras
    // `decoded` ends with this function, so its values are moved out, not copied.
    out.insert_or_assign(key.as_unsigned(), std::move(v));
  }
  return out;
}

namespace {

// The pointer leads into `map` and is good only while that entry exists.
const Value* find(const BodyMap& map, std::uint64_t key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// An absent key and a value of another type share one error text; a negative integer has its own.
Result<std::uint64_t> take_u64(const BodyMap& map, std::uint64_t key) {
  const Value* v = find(map, key);
  if (!v || !v->is_integer()) return Error::format("chybí celočíselný klíč {}", key);
  if (v->is_negative()) return Error::format("klíč {} není kladné celé číslo", key);
  return v->as_unsigned();
}

Result<std::uint32_t> take_u32(const BodyMap& map, std::uint64_t key) {
  auto x = TARVO_TRY(take_u64(map, key));
  // Refused rather than cut down: 4294967296 would otherwise turn into 0.
  if (x > std::numeric_limits<std::uint32_t>::max())
    return Error::format("klíč {} není kladné celé číslo", key);
  return static_cast<std::uint32_t>(x);
}

Result<std::string> take_text(const BodyMap& map, std::uint64_t key) {
  const Value* v = find(map, key);
  if (!v || !v->is_text()) return Error::format("chybí textový klíč {}", key);
  return v->as_text();
}

Result<Bytes> take_bytes(const BodyMap& map, std::uint64_t key) {
  const Value* v = find(map, key);
  if (!v || !v->is_bytes()) return Error::format("chybí bajtový klíč {}", key);
  return v->as_bytes();
}

Result<std::span<const Value>> take_array(const BodyMap& map, std::uint64_t key) {
  const Value* v = find(map, key);
  if (!v || !v->is_array()) return Error::format("chybí pole u klíče {}", key);
  return std::span<const Value>(v->as_array());
}

// Absent, negative and wrongly typed values all end as 0, so the caller cannot tell them from a
// real 0.
std::uint64_t defaulted_u64(const BodyMap& map, std::uint64_t key) {
  auto r = take_u64(map, key);
  return r ? *r : 0;
}

// A value beyond 32 bits gives 0 as well, not the largest one.
std::uint32_t defaulted_u32(const BodyMap& map, std::uint64_t key) {
  auto r = take_u32(map, key);
  return r ? *r : 0;
}

std::string defaulted_text(const BodyMap& map, std::uint64_t key) {
  const Value* v = find(map, key);
  return v && v->is_text() ? v->as_text() : std::string();
}

Bytes defaulted_bytes(const BodyMap& map, std::uint64_t key) {
  const Value* v = find(map, key);
  return v && v->is_bytes() ? v->as_bytes() : Bytes();
}

bool int_flag(const BodyMap& map, std::uint64_t key, bool fallback) {
  const Value* v = find(map, key);
  // A value of another type counts as missing: -1 gives `fallback`, not true.
  if (!v || !v->is_unsigned()) return fallback;
  return v->as_unsigned() != 0;
}

bool bool_flag(const BodyMap& map, std::uint64_t key) {
  const Value* v = find(map, key);
  return v && v->is_bool() && v->as_bool();
}

std::vector<std::string> text_list(const BodyMap& map, std::uint64_t key) {
  std::vector<std::string> out;
  const Value* v = find(map, key);
  // An absent field and an empty array look the same to the caller.
  if (!v || !v->is_array()) return out;
  for (const auto& item : v->as_array())
    if (item.is_text()) out.push_back(item.as_text());
  return out;
}

Result<Identity> Identity::from_bytes(std::span<const std::uint8_t> bytes) {
  // Must come before the copy, which would run past the fixed array on longer input.
  if (bytes.size() != 32) return Error::format("identita má {} B, očekává se 32", bytes.size());
  std::array<std::uint8_t, 32> raw{};
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  return Identity(raw);
}

// Twelve characters, which different identities can share; compare whole identities with ==.
std::string Identity::short_form() const { return to_hex(std::span(raw_).first(6)); }

std::string Identity::debug() const {
  std::string out = "Identity(";
  for (std::size_t i = 0; i < raw_.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(raw_[i]);
  }
  out += ')';
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::optional<Bytes> from_hex(std::string_view text) {
  // An odd count leaves a digit without its pair. Empty text passes and gives empty bytes, not
  // nothing.
  if (text.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Both digits are 0 to 15 here, so the result fits a byte: "2F" gives 2 << 4 | 15 = 47.
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace kernel::frame
