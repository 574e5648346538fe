// A small CBOR codec for untrusted input.
//
// Encoding writes definite lengths with the shortest heads. Decoding reads one
// well-formed item of any form a generic decoder accepts (longer heads,
// indefinite-length strings, arrays and maps, integers down to -2^64), refuses
// invalid UTF-8 in text, stops beyond a nesting limit, and never allocates from
// a declared length before the bytes are actually there.
#pragma once

#include "kernel/src/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kernel::cbor {

using Bytes = std::vector<std::uint8_t>;

struct Value;
using Array = std::vector<Value>;
/// A generic CBOR map in its encoded order (keys of any type, duplicates kept).
using Map = std::vector<std::pair<Value, Value>>;

/// A non-negative integer (major type 0).
struct Unsigned {
  std::uint64_t value = 0;
  bool operator==(const Unsigned&) const = default;
};
/// A negative integer (major type 1): the value is -1 - n, so down to -2^64.
struct Negative {
  std::uint64_t n = 0;
  bool operator==(const Negative&) const = default;
};
struct Null {
  bool operator==(const Null&) const = default;
};
struct Undefined {
  bool operator==(const Undefined&) const = default;
};
/// Any other simple value (major type 7, not false/true/null/undefined).
struct Simple {
  std::uint8_t value = 0;
  bool operator==(const Simple&) const = default;
};
/// A tagged item; `inner` holds exactly one value.
struct Tag {
  std::uint64_t number = 0;
  std::vector<Value> inner;
  bool operator==(const Tag&) const;
};

struct Value {
  using Variant = std::variant<Unsigned, Negative, Bytes, std::string, Array, Map, bool, Null,
                               Undefined, double, Tag, Simple>;
  Variant v;

  Value() : v(Null{}) {}
  Value(Variant x) : v(std::move(x)) {}

  static Value uint(std::uint64_t x) { return Value(Unsigned{x}); }
  /// A signed integer: unsigned when >= 0, else negative.
  static Value integer(std::int64_t x);
  static Value text(std::string s) { return Value(std::move(s)); }
  static Value bytes(Bytes b) { return Value(std::move(b)); }
  static Value bytes(std::span<const std::uint8_t> b) { return Value(Bytes(b.begin(), b.end())); }
  static Value array(Array a) { return Value(std::move(a)); }
  static Value map(Map m) { return Value(std::move(m)); }
  static Value boolean(bool b) { return Value(b); }
  static Value null() { return Value(Null{}); }
  static Value floating(double d) { return Value(d); }
  static Value tag(std::uint64_t number, Value inner);

  bool is_unsigned() const { return std::holds_alternative<Unsigned>(v); }
  bool is_negative() const { return std::holds_alternative<Negative>(v); }
  bool is_integer() const { return is_unsigned() || is_negative(); }
  bool is_text() const { return std::holds_alternative<std::string>(v); }
  bool is_bytes() const { return std::holds_alternative<Bytes>(v); }
  bool is_array() const { return std::holds_alternative<Array>(v); }
  bool is_map() const { return std::holds_alternative<Map>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_null() const { return std::holds_alternative<Null>(v); }

  /// Accessors; call only after the matching `is_*`.
  std::uint64_t as_unsigned() const { return std::get<Unsigned>(v).value; }
  const std::string& as_text() const { return std::get<std::string>(v); }
  const Bytes& as_bytes() const { return std::get<Bytes>(v); }
  const Array& as_array() const { return std::get<Array>(v); }
  const Map& as_map() const { return std::get<Map>(v); }
  bool as_bool() const { return std::get<bool>(v); }

  bool operator==(const Value&) const = default;
};

/// Appends the definite-length, shortest-head encoding of `value`. A float takes
/// the shortest of half, single and double precision that holds it exactly
/// (NaN as the half F9 7E 00). A Tag with no inner item writes null inside.
void encode_into(const Value& value, Bytes& out);
Bytes encode(const Value& value);

/// Longest head: the initial byte and an 8-byte argument.
inline constexpr std::size_t kMaxHeadSize = 9;
/// Writes the shortest head of major type `major` (0 to 7) with `arg` at `out`,
/// which has room for kMaxHeadSize bytes; returns the bytes written.
std::size_t put_head(std::uint8_t major, std::uint64_t arg, std::uint8_t* out);

struct Decoded {
  Value value;
  std::size_t used = 0;  ///< bytes the item took; bytes after it are not looked at
};

/// Nesting limit of maps, arrays and tags (the outermost item is level 1).
inline constexpr std::size_t kMaxDepth = 256;

/// Decodes exactly one item from the start of `bytes`.
Result<Decoded> decode(std::span<const std::uint8_t> bytes, std::size_t max_depth = kMaxDepth);

/// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace kernel::cbor
