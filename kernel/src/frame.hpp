// Frames: a varint body length, a varint kind, then a CBOR body map with
// unsigned integer keys. Also the typed accessors message decoders use to take
// fields out of a body map, with their Czech error texts.
//
// Stateless; every function is safe to call from any thread.
#pragma once

#include "kernel/src/cbor.hpp"
#include "kernel/src/error.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kernel::frame {

using Bytes = std::vector<std::uint8_t>;
using cbor::Value;

/// Largest value a varint holds (2^62 - 1).
inline constexpr std::uint64_t kVarintMax = (std::uint64_t{1} << 62) - 1;
/// Body limit of Client streams and event files.
inline constexpr std::uint64_t kBodyLimit = 1048576;

/// Longest varint.
inline constexpr std::size_t kMaxVarintSize = 8;
/// Appends the shortest encoding; above kVarintMax nothing is appended and it fails.
Result<void> write_varint(std::uint64_t value, Bytes& out);
/// Writes the shortest encoding of `value` (at most kVarintMax) at `out`, which
/// has room for kMaxVarintSize bytes; returns the bytes written.
std::size_t put_varint(std::uint64_t value, std::uint8_t* out);

struct Varint {
  std::uint64_t value = 0;
  std::size_t used = 0;  ///< 1, 2, 4 or 8
};
/// Nothing when the buffer is shorter than the length its first byte announces.
std::optional<Varint> read_varint(std::span<const std::uint8_t> bytes);

/// The frame of `kind` with `body`, in one buffer reserved up front.
Result<Bytes> write_frame(std::uint64_t kind, std::span<const std::uint8_t> body);

struct Frame {
  std::uint64_t kind = 0;
  Bytes body;
  std::size_t used = 0;  ///< both varints plus the body
};
/// Nothing while incomplete; an error as soon as the body length exceeds `limit`.
/// Never consumes: the caller drops `used` bytes.
std::optional<Result<Frame>> read_frame_limited(std::span<const std::uint8_t> bytes,
                                                std::uint64_t limit);
std::optional<Result<Frame>> read_frame(std::span<const std::uint8_t> bytes);

/// The decoded body: unsigned keys in ascending order.
using BodyMap = std::map<std::uint64_t, Value>;

Result<Bytes> write_map(const BodyMap& map);
/// Decodes one CBOR map; later duplicates win, non-unsigned keys are dropped,
/// bytes after the map are ignored.
Result<BodyMap> read_map(std::span<const std::uint8_t> body);

// Accessors: required fields. The key is named in the error text.
Result<std::uint64_t> take_u64(const BodyMap& map, std::uint64_t key);
Result<std::uint32_t> take_u32(const BodyMap& map, std::uint64_t key);
Result<std::string> take_text(const BodyMap& map, std::uint64_t key);
Result<Bytes> take_bytes(const BodyMap& map, std::uint64_t key);
/// The array is lent: it lives as long as `map`.
Result<std::span<const Value>> take_array(const BodyMap& map, std::uint64_t key);

// Field-reading ways that never fail.
/// Defaulted: any failure gives 0 / empty.
std::uint64_t defaulted_u64(const BodyMap& map, std::uint64_t key);
std::uint32_t defaulted_u32(const BodyMap& map, std::uint64_t key);
std::string defaulted_text(const BodyMap& map, std::uint64_t key);
Bytes defaulted_bytes(const BodyMap& map, std::uint64_t key);
/// Integer flag: a non-negative integer is true when not 0; else `fallback`.
bool int_flag(const BodyMap& map, std::uint64_t key, bool fallback = false);
/// Boolean flag: a CBOR boolean gives its value, anything else false.
bool bool_flag(const BodyMap& map, std::uint64_t key);
/// Text list: the text elements of the array in order; others skipped.
std::vector<std::string> text_list(const BodyMap& map, std::uint64_t key);

/// The raw 32-byte SHA-256 digest of a certificate.
class Identity {
 public:
  static Result<Identity> from_bytes(std::span<const std::uint8_t> bytes);
  explicit Identity(const std::array<std::uint8_t, 32>& raw) : raw_(raw) {}

  const std::array<std::uint8_t, 32>& bytes() const { return raw_; }
  /// Lowercase hex of the first 6 bytes.
  std::string short_form() const;
  /// "Identity(0, 1, ...)".
  std::string debug() const;

  bool operator==(const Identity&) const = default;

 private:
  std::array<std::uint8_t, 32> raw_{};
};

/// Lowercase hexadecimal.
std::string to_hex(std::span<const std::uint8_t> bytes);
/// Nothing unless `text` is an even number of hex digits (either case).
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace kernel::frame
