/*
 * Turns a tree of values into CBOR bytes and back. Encoding walks the tree recursively into one
 * growing buffer, with definite lengths and the shortest head or float that keeps the value.
 * Decoding descends recursively over one span with a shared read position, and the first error
 * ends it. It also takes longer heads and indefinite lengths, so encoding a decoded value can give
 * fewer bytes than were read.
 */
#include "kernel/src/cbor.hpp"

#include "kernel/src/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace kernel::cbor {

// Zero and up go to Unsigned, the rest to Negative: -1 is stored as n 0, -500 as 499.
Value Value::integer(std::int64_t x) {
  if (x >= 0) return Value(Unsigned{static_cast<std::uint64_t>(x)});
  // -1 - n == x  =>  n == -(x + 1), which cannot overflow for any negative x.
  return Value(Negative{static_cast<std::uint64_t>(-(x + 1))});
}

Value Value::tag(std::uint64_t number, Value inner) {
  Tag t;
  t.number = number;
  t.inner.push_back(std::move(inner));
  return Value(std::move(t));
}

bool Tag::operator==(const Tag& other) const {
  return number == other.number && inner == other.inner;
}

bool valid_utf8(std::string_view text) { return utf8::valid(text); }

// ---- Encoding ----

std::size_t put_head(std::uint8_t major, std::uint64_t arg, std::uint8_t* out) {
  // The major type takes the top three bits; the low five hold a small argument or the code for
  // its width. `out` needs room for nine bytes, the longest head.
  const auto m = static_cast<std::uint8_t>(major << 5);
  std::size_t bytes = 0;
  if (arg < 24) {
    out[0] = static_cast<std::uint8_t>(m | arg);
    return 1;
  }
  // The narrowest width that holds the argument wins: 500 under major 0 gives 0x19 0x01 0xF4.
  if (arg <= 0xFF)
    out[0] = m | 24, bytes = 1;
  else if (arg <= 0xFFFF)
    out[0] = m | 25, bytes = 2;
  else if (arg <= 0xFFFFFFFF)
    out[0] = m | 26, bytes = 4;
  else
    out[0] = m | 27, bytes = 8;
  // Most significant byte first: for two bytes the shifts are 8, then 0.
  for (std::size_t i = 0; i < bytes; ++i)
    out[1 + i] = static_cast<std::uint8_t>(arg >> (8 * (bytes - 1 - i)));
  return 1 + bytes;
}

namespace {

void append_head(std::uint8_t major, std::uint64_t arg, Bytes& out) {
  std::uint8_t head[kMaxHeadSize];
  const std::size_t n = put_head(major, arg, head);
  out.insert(out.end(), head, head + n);
}

// The half-precision bits of `d` when it converts exactly.
std::optional<std::uint16_t> exact_half(double d) {
  // Every NaN becomes this one pattern, so its sign and payload are lost but the bytes are the
  // same for all of them.
  if (std::isnan(d)) return std::uint16_t{0x7E00};
  // The sign bit is read directly because -0.0 < 0 is false; negative zero comes out as 0x8000.
  const std::uint16_t sign = std::signbit(d) ? 0x8000 : 0;
  if (std::isinf(d)) return static_cast<std::uint16_t>(sign | 0x7C00);
  if (d == 0) return sign;
  const double a = std::fabs(d);
  // Subnormal halves are whole multiples of 2^-24, so the scaled value must be an integer: 2^-24
  // gives 1 and fits, 2^-25 gives 0.5 and does not.
  if (a < 6.103515625e-05) {  // below 2^-14: the subnormal range
    const double m = a * 16777216.0;  // 2^24
    if (m != std::floor(m) || m >= 1024) return std::nullopt;
    return static_cast<std::uint16_t>(sign | static_cast<std::uint16_t>(m));
  }
  const auto f = static_cast<float>(a);
  // Each half value is also a float, so a number that float has to round cannot be an exact half.
  if (static_cast<double>(f) != a) return std::nullopt;
  const auto bits = std::bit_cast<std::uint32_t>(f);
  const int exp = static_cast<int>((bits >> 23) & 0xFF) - 127;
  const std::uint32_t mant = bits & 0x7FFFFF;
  // A half has ten mantissa bits to the float's 23, so the low 13 must be zero, and its exponent
  // ends at 15: 65504 fits, 65536 does not.
  if (exp > 15 || (mant & 0x1FFF) != 0) return std::nullopt;
  // The exponent gets the half's bias of 15. 1.5 has exp 0 and mant 0x400000, which gives 0x3C00 |
  // 0x200 = 0x3E00.
  return static_cast<std::uint16_t>(sign | ((exp + 15) << 10) | (mant >> 13));
}

// Tries half, float and double in turn and takes the first that gives `d` back: 1.5 needs three
// bytes with the head, 100000.0 five and 0.1 nine.
void put_float(double d, Bytes& out) {
  if (auto h = exact_half(d)) {
    out.push_back(0xF9);
    out.push_back(static_cast<std::uint8_t>(*h >> 8));
    out.push_back(static_cast<std::uint8_t>(*h));
    return;
  }
  const auto f = static_cast<float>(d);
  if (static_cast<double>(f) == d) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    out.push_back(0xFA);
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(bits >> s));
    return;
  }
  const auto bits = std::bit_cast<std::uint64_t>(d);
  out.push_back(0xFB);
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(bits >> s));
}

// The visitor for a value's variant. Containers write their count first and then call encode_into
// for each child, which comes back here with the same buffer.
struct Encoder {
  Bytes& out;

  void operator()(const Unsigned& x) { append_head(0, x.value, out); }
  void operator()(const Negative& x) { append_head(1, x.n, out); }
  void operator()(const Bytes& b) {
    append_head(2, b.size(), out);
    out.insert(out.end(), b.begin(), b.end());
  }
  // The length counts bytes, not characters.
  void operator()(const std::string& s) {
    append_head(3, s.size(), out);
    out.insert(out.end(), s.begin(), s.end());
  }
  void operator()(const Array& a) {
    append_head(4, a.size(), out);
    for (const auto& item : a) encode_into(item, out);
  }
  // The head counts pairs, not single items. Entries go out in their stored order, neither sorted
  // nor checked for duplicate keys, so two maps with the same entries in another order encode
  // differently.
  void operator()(const Map& m) {
    append_head(5, m.size(), out);
    for (const auto& [k, v] : m) {
      encode_into(k, out);
      encode_into(v, out);
    }
  }
  void operator()(bool b) { out.push_back(b ? 0xF5 : 0xF4); }
  void operator()(const Null&) { out.push_back(0xF6); }
  void operator()(const Undefined&) { out.push_back(0xF7); }
  void operator()(double d) { put_float(d, out); }
  void operator()(const Tag& t) {
    append_head(6, t.number, out);
    // Without a null here, whatever is written next would be read as the tag's content.
    if (t.inner.empty())
      out.push_back(0xF6);  // a tag always carries one item
    else
      encode_into(t.inner.front(), out);
  }
  // Values below 24 fit in the head, larger ones take a second byte: 16 is 0xF0, 255 is 0xF8 0xFF.
  void operator()(const Simple& s) { append_head(7, s.value, out); }
};

}  // namespace

void encode_into(const Value& value, Bytes& out) { std::visit(Encoder{out}, value.v); }

Bytes encode(const Value& value) {
  Bytes out;
  encode_into(value, out);
  return out;
}

// ---- Decoding ----

namespace {

// Exact for every finite input. Normal numbers get their implicit leading bit as 1024, and 25 is
// the bias of 15 plus ten mantissa bits: 0x3E00 has exp 15 and mant 512, so 1536 * 2^-10 = 1.5.
double half_to_double(std::uint16_t h) {
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  double v;
  if (exp == 0)
    v = std::ldexp(mant, -24);
  else if (exp == 31)
    v = mant == 0 ? INFINITY : NAN;
  else
    v = std::ldexp(mant + 1024, exp - 25);
  return (h & 0x8000) ? -v : v;
}

// Containers grow as their items decode; this only saves the first reallocations.
constexpr std::size_t kReserveCap = 1024;

// All recursive calls share `pos_`, and a successful read leaves it just behind what was consumed.
// Lengths are compared with remaining() before it moves, so it never passes the end of the input.
class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> bytes, std::size_t max_depth)
      : in_(bytes), max_depth_(max_depth) {}

  // Reads one complete item with everything nested in it. `depth` counts the containers and tags
  // around it, 0 for the outermost; `start` keeps the head's offset for error texts.
  Result<Value> item(std::size_t depth) {
    const std::size_t start = pos_;
    if (pos_ >= in_.size()) return truncated();
    const std::uint8_t initial = in_[pos_++];
    const std::uint8_t major = initial >> 5;
    const std::uint8_t info = initial & 0x1F;

    // Must come before the checks on `info`: under major 7 it selects a simple value, a float or
    // the break code, not a length.
    if (major == 7) return simple_or_float(info, start);
    // These codes have no argument width; argument() would take 28 as sixteen bytes, more than its
    // 64 bits hold.
    if (info >= 28 && info <= 30) return Error::format("neplatná hlavička CBOR na bajtu {}", start);

    if (info == 31) {  // indefinite length
      switch (major) {
        case 2:
        case 3:
          return indefinite_string(major, start);
        case 4:
          return indefinite_array(depth, start);
        case 5:
          return indefinite_map(depth, start);
        default:
          return Error::format("neplatná hlavička CBOR na bajtu {}", start);
      }
    }

    auto arg = argument(info);
    if (!arg) return std::move(arg).error();
    const std::uint64_t n = *arg;
    switch (major) {
      case 0:
        return Value(Unsigned{n});
      case 1:
        return Value(Negative{n});
      case 2: {
        // Compared with what is left, not as `pos_ + n`, which could wrap for a huge n. It also
        // stops a false length before anything is allocated.
        if (n > remaining()) return truncated();
        Bytes b(in_.begin() + pos_, in_.begin() + pos_ + n);
        pos_ += n;
        return Value(std::move(b));
      }
      case 3: {
        if (n > remaining()) return truncated();
        std::string s(reinterpret_cast<const char*>(in_.data() + pos_), n);
        if (!valid_utf8(s)) return Error::format("neplatné UTF-8 v textu na bajtu {}", start);
        pos_ += n;
        return Value(std::move(s));
      }
      case 4: {
        if (auto e = enter(depth)) return *e;
        if (n > remaining()) return truncated();  // every item takes at least one byte
        Array a;
        a.reserve(std::min<std::uint64_t>(n, kReserveCap));
        for (std::uint64_t i = 0; i < n; ++i) {
          auto v = item(depth + 1);
          if (!v) return std::move(v).error();
          a.push_back(std::move(v).value());
        }
        return Value(std::move(a));
      }
      case 5: {
        if (auto e = enter(depth)) return *e;
        // A pair takes at least two bytes. Halving the remainder avoids overflow in n * 2; with
        // five bytes left, at most two pairs pass.
        if (n > remaining() / 2) return truncated();
        Map m;
        m.reserve(std::min<std::uint64_t>(n, kReserveCap));
        for (std::uint64_t i = 0; i < n; ++i) {
          auto k = item(depth + 1);
          if (!k) return std::move(k).error();
          auto v = item(depth + 1);
          if (!v) return std::move(v).error();
          // Duplicate keys are kept, in input order, and a key may be an item of any kind.
          m.emplace_back(std::move(k).value(), std::move(v).value());
        }
        return Value(std::move(m));
      }
      case 6: {
        // Tags count as nesting too, since a chain of one-byte tag heads recurses just like nested
        // arrays.
        if (auto e = enter(depth)) return *e;
        auto inner = item(depth + 1);
        if (!inner) return std::move(inner).error();
        Tag t;
        t.number = n;
        t.inner.push_back(std::move(inner).value());
        return Value(std::move(t));
      }
    }
    return Error::format("neplatná hlavička CBOR na bajtu {}", start);  // unreachable
  }

  std::size_t pos() const { return pos_; }

 private:
  std::size_t remaining() const { return in_.size() - pos_; }

  Error truncated() const { return Error::format("CBOR končí předčasně (po {} B)", in_.size()); }

  // The item at `depth` opens a new level of nesting.
  std::optional<Error> enter(std::size_t depth) const {
    // With a limit of 2, containers open at depths 0 and 1 and are refused at 2, while plain
    // values at depth 2 still read.
    if (depth + 1 > max_depth_)
      return Error::format("CBOR je vnořené hlouběji než {} úrovní", max_depth_);
    return std::nullopt;
  }

  Result<std::uint64_t> argument(std::uint8_t info) {
    if (info < 24) return std::uint64_t{info};
    const std::size_t len = std::size_t{1} << (info - 24);  // 24..27 -> 1, 2, 4, 8
    if (len > remaining()) return truncated();
    std::uint64_t v = 0;
    // Big-endian: 0x01 0xF4 becomes 1, then 256 + 0xF4 = 500. Needlessly wide forms pass, so 0x18
    // 0x05 reads as 5.
    for (std::size_t i = 0; i < len; ++i) v = (v << 8) | in_[pos_ + i];
    pos_ += len;
    return v;
  }

  Result<Value> simple_or_float(std::uint8_t info, std::size_t start) {
    switch (info) {
      case 20:
        return Value(false);
      case 21:
        return Value(true);
      case 22:
        return Value(Null{});
      case 23:
        return Value(Undefined{});
      case 24: {
        if (remaining() < 1) return truncated();
        const std::uint8_t v = in_[pos_++];
        // Values below 32 have their one-byte form only.
        if (v < 32) return Error::format("neplatná jednoduchá hodnota CBOR na bajtu {}", start);
        return Value(Simple{v});
      }
      case 25: {
        // Here argument() only gathers bytes; the number it returns is the float's bit pattern.
        auto a = argument(info);
        if (!a) return std::move(a).error();
        return Value(half_to_double(static_cast<std::uint16_t>(*a)));
      }
      case 26: {
        auto a = argument(info);
        if (!a) return std::move(a).error();
        return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*a))));
      }
      case 27: {
        auto a = argument(info);
        if (!a) return std::move(a).error();
        return Value(std::bit_cast<double>(*a));
      }
      // Containers and strings consume their own break in at_break(), so one that arrives here
      // stands where an item was due.
      case 31:
        return Error::format("nečekaný konec neurčité délky v CBOR na bajtu {}", start);
      default:
        // Codes 28 to 30 also end up here, because item() hands over major 7 before its own check.
        if (info < 20) return Value(Simple{info});
        return Error::format("neplatná hlavička CBOR na bajtu {}", start);
    }
  }

  // True (and consumed) when the next byte is the break code.
  Result<bool> at_break() {
    if (pos_ >= in_.size()) return truncated();
    if (in_[pos_] == 0xFF) {
      ++pos_;
      return true;
    }
    // The byte stays unread, as it is the head of the next item or chunk.
    return false;
  }

  // Joins chunks up to the break: 0x5F 0x41 0x01 0x41 0x02 0xFF gives the bytes 01 02. Chunks
  // cannot nest, so no depth check is needed.
  Result<Value> indefinite_string(std::uint8_t major, std::size_t start) {
    std::string joined;  // bytes of either kind; chunks are definite strings of the same major
    for (;;) {
      auto brk = at_break();
      if (!brk) return std::move(brk).error();
      if (*brk) break;
      const std::size_t chunk_start = pos_;
      const std::uint8_t initial = in_[pos_++];
      if ((initial >> 5) != major || (initial & 0x1F) > 27)
        return Error::format("neplatný úsek řetězce neurčité délky v CBOR na bajtu {}", chunk_start);
      auto n = argument(initial & 0x1F);
      if (!n) return std::move(n).error();
      if (*n > remaining()) return truncated();
      std::string_view chunk(reinterpret_cast<const char*>(in_.data() + pos_), *n);
      // Each chunk must be valid alone: a character split across two chunks is refused even if the
      // joined text would be valid.
      if (major == 3 && !valid_utf8(chunk))
        return Error::format("neplatné UTF-8 v textu na bajtu {}", chunk_start);
      joined.append(chunk);
      pos_ += *n;
    }
    (void)start;
    if (major == 3) return Value(std::move(joined));
    return Value(Bytes(joined.begin(), joined.end()));
  }

  // With no count to check or reserve by, items are read until the break; input that ends first is
  // an error.
  Result<Value> indefinite_array(std::size_t depth, std::size_t) {
    if (auto e = enter(depth)) return *e;
    Array a;
    for (;;) {
      auto brk = at_break();
      if (!brk) return std::move(brk).error();
      if (*brk) break;
      auto v = item(depth + 1);
      if (!v) return std::move(v).error();
      a.push_back(std::move(v).value());
    }
    return Value(std::move(a));
  }

  Result<Value> indefinite_map(std::size_t depth, std::size_t) {
    if (auto e = enter(depth)) return *e;
    Map m;
    for (;;) {
      auto brk = at_break();
      if (!brk) return std::move(brk).error();
      if (*brk) break;
      auto k = item(depth + 1);
      if (!k) return std::move(k).error();
      auto v = item(depth + 1);  // a break here (odd item count) is refused as unexpected
      if (!v) return std::move(v).error();
      m.emplace_back(std::move(k).value(), std::move(v).value());
    }
    return Value(std::move(m));
  }

  // A view of the caller's bytes, which must outlive the decoder; decoded strings are copies.
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
};

}  // namespace

// Decodes the first item only. Bytes after it are no error: the returned position tells the caller
// where to go on, so 0x01 0x02 gives the value 1 and position 1.
Result<Decoded> decode(std::span<const std::uint8_t> bytes, std::size_t max_depth) {
  Decoder d(bytes, max_depth);
  auto v = d.item(0);
  if (!v) return std::move(v).error();
  return Decoded{std::move(v).value(), d.pos()};
}

}  // namespace kernel::cbor
