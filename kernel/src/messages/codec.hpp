// The pieces every message codec of this module is built from: CBOR value
// builders, readers of array elements and body map fields, and the debug
// form writer. Private to the files of this folder.
#pragma once
#ifndef TARVO_INSIDE_MESSAGES
#error "kernel/src/messages/codec.hpp is private to kernel/src/messages/"
#endif

#include "kernel/src/messages/messages.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

namespace kernel::messages::codec {

using frame::bool_flag;
using frame::defaulted_bytes;
using frame::defaulted_text;
using frame::defaulted_u32;
using frame::defaulted_u64;
using frame::int_flag;
using frame::take_array;
using frame::take_bytes;
using frame::take_text;
using frame::take_u32;
using frame::take_u64;
using frame::text_list;

inline constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
inline constexpr std::uint64_t kU16Max = std::numeric_limits<std::uint16_t>::max();
// What a record decoder reports for an integer outside its field's width.
inline constexpr const char* kConversionError = "out of range integral type conversion attempted";

using detail::Overloaded;

/// The enumerator of E numbered `value`; nothing when its `name_of` names
/// none, so that an enum's numbers are listed once, there.
template <typename E>
std::optional<E> enumerator(std::uint64_t value) {
  if (value > std::numeric_limits<std::underlying_type_t<E>>::max()) return std::nullopt;
  const auto e = static_cast<E>(value);
  if (name_of(e) == "?") return std::nullopt;
  return e;
}

// --- building values -------------------------------------------------------

inline Value uint(std::uint64_t x) { return Value::uint(x); }
inline Value text(const std::string& s) { return Value::text(s); }
inline Value bytes(std::span<const std::uint8_t> b) { return Value::bytes(b); }
/// Flags of the Control family and Prompt's plan flag.
inline Value int_bool(bool b) { return Value::uint(b ? 1 : 0); }
inline Value boolean(bool b) { return Value::boolean(b); }
inline Value texts(const std::vector<std::string>& list) {
  cbor::Array a;
  a.reserve(list.size());
  for (const auto& s : list) a.push_back(Value::text(s));
  return Value::array(std::move(a));
}
template <class T>
Value records(const std::vector<T>& list) {
  cbor::Array a;
  a.reserve(list.size());
  for (const auto& r : list) a.push_back(r.to_value());
  return Value::array(std::move(a));
}

inline Result<Bytes> frame_of(std::uint64_t kind, const BodyMap& map) {
  Bytes body = TARVO_TRY(frame::write_map(map));
  return frame::write_frame(kind, body);
}

// --- frame kinds -------------------------------------------------------------

/// Names an alternative to a family's per-alternative decoder.
template <class T>
using Alt = std::type_identity<T>;

/// The index in `table` of the entry with `kind`, if any.
template <std::size_t N>
constexpr std::optional<std::size_t> kind_index(const std::array<KindName, N>& table,
                                                std::uint64_t kind) {
  for (std::size_t i = 0; i < N; ++i)
    if (table[i].kind == kind) return i;
  return std::nullopt;
}

/// `f(Alt<A>{})` for the alternative A at `index` of `Variant`; `index` is
/// below `Count`, and only the first `Count` alternatives are instantiated.
template <class Variant, std::size_t Count = std::variant_size_v<Variant>, class F>
decltype(auto) with_alternative(std::size_t index, F&& f) {
  using R = std::invoke_result_t<F&, Alt<std::variant_alternative_t<0, Variant>>>;
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> R {
    constexpr std::array<R (*)(F&), Count> calls = {
        [](F& g) -> R { return g(Alt<std::variant_alternative_t<I, Variant>>{}); }...};
    return calls[index](f);
  }(std::make_index_sequence<Count>{});
}

// --- reading array elements ------------------------------------------------

inline const Value* at(const cbor::Array& a, std::size_t i) { return i < a.size() ? &a[i] : nullptr; }

inline std::string text_or_empty(const cbor::Array& a, std::size_t i) {
  const Value* v = at(a, i);
  return v && v->is_text() ? v->as_text() : std::string();
}
inline std::uint64_t u64_or(const cbor::Array& a, std::size_t i, std::uint64_t fallback) {
  const Value* v = at(a, i);
  return v && v->is_unsigned() ? v->as_unsigned() : fallback;
}
inline std::uint32_t u32_or_zero(const cbor::Array& a, std::size_t i) {
  const Value* v = at(a, i);
  if (!v || !v->is_unsigned() || v->as_unsigned() > kU32Max) return 0;
  return static_cast<std::uint32_t>(v->as_unsigned());
}
inline bool int_flag_at(const cbor::Array& a, std::size_t i) {
  const Value* v = at(a, i);
  return v && v->is_unsigned() && v->as_unsigned() != 0;
}
inline bool bool_flag_at(const cbor::Array& a, std::size_t i) {
  const Value* v = at(a, i);
  return v && v->is_bool() && v->as_bool();
}
inline std::vector<std::string> text_list_at(const cbor::Array& a, std::size_t i) {
  std::vector<std::string> out;
  const Value* v = at(a, i);
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->as_array())
    if (e.is_text()) out.push_back(e.as_text());
  return out;
}
/// An integer element that must be unsigned and at most `max`.
inline Result<std::uint64_t> ranged(const Value& v, std::uint64_t max) {
  if (!v.is_unsigned() || v.as_unsigned() > max) return Error(kConversionError);
  return v.as_unsigned();
}

// --- reading body map fields -----------------------------------------------

/// Absent unless the key holds a byte string.
inline std::optional<Bytes> optional_bytes(const BodyMap& map, std::uint64_t key) {
  auto it = map.find(key);
  if (it == map.end() || !it->second.is_bytes()) return std::nullopt;
  return it->second.as_bytes();
}
/// Absent unless the key holds exactly 16 bytes.
inline std::optional<ConversationId> optional_id(const BodyMap& map, std::uint64_t key) {
  auto it = map.find(key);
  if (it == map.end() || !it->second.is_bytes() || it->second.as_bytes().size() != 16)
    return std::nullopt;
  ConversationId id;
  std::copy_n(it->second.as_bytes().begin(), 16, id.begin());
  return id;
}
/// A strict record list; the first bad element ends the decoding.
template <class T>
Result<std::vector<T>> strict_list(std::span<const Value> items) {
  std::vector<T> out;
  out.reserve(items.size());
  for (const auto& v : items) out.push_back(TARVO_TRY(T::from_value(v)));
  return out;
}
/// A strict record list when the key holds an array, else empty.
template <class T>
Result<std::vector<T>> strict_list_if_array(const BodyMap& map, std::uint64_t key) {
  auto it = map.find(key);
  if (it == map.end() || !it->second.is_array()) return std::vector<T>{};
  return strict_list<T>(it->second.as_array());
}
/// A lenient record list: elements that do not decode are skipped.
template <class T, class F>
std::vector<T> lenient_list(const BodyMap& map, std::uint64_t key, F decode) {
  std::vector<T> out;
  auto it = map.find(key);
  if (it == map.end() || !it->second.is_array()) return out;
  for (const auto& v : it->second.as_array())
    if (auto r = decode(v)) out.push_back(std::move(*r));
  return out;
}

// --- debug forms -----------------------------------------------------------

inline void escape_into(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

class Dbg;
void put(std::string& out, const ConversationSummary& v);
void put(std::string& out, const Item& v);
void put(std::string& out, const PreviewTarget& v);
void put(std::string& out, const Branch& v);
void put(std::string& out, const Commit& v);
void put(std::string& out, const FileChange& v);
void put(std::string& out, const SkillState& v);
void put(std::string& out, const GitOperation& v);

inline void put(std::string& out, bool v) { out += v ? "true" : "false"; }
template <class T>
requires std::is_integral_v<T>
void put(std::string& out, T v) { out += fmt::format("{}", v); }
template <class T>
requires std::is_enum_v<T>
void put(std::string& out, T v) { out += name_of(v); }
inline void put(std::string& out, const std::string& v) { escape_into(out, v); }
// Raw byte strings (tokens, secrets, document data) show only their length:
// they may be large or secret, and logs print these forms.
inline void put(std::string& out, const Bytes& v) { out += fmt::format("<{} B>", v.size()); }
// Hashes and ids are shown in hex.
template <std::size_t N>
void put(std::string& out, const std::array<std::uint8_t, N>& v) {
  out += frame::to_hex(v);
}
template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  put(out, *v);
  out += ')';
}
template <class T>
void put(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    put(out, v[i]);
  }
  out += ']';
}

/// "Name { a: 1, b: 2 }", or just "Name" without fields.
class Dbg {
 public:
  explicit Dbg(std::string_view name) : out_(name) {}
  template <class T>
  Dbg& f(std::string_view name, const T& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    put(out_, value);
    return *this;
  }
  std::string done() {
    if (!first_) out_ += " }";
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace kernel::messages::codec
