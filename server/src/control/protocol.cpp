// The control protocol: its records' compact JSON writer, their reader
// (key order free, the array form too, error texts that users see) and
// where the access file and the state directory's lock live. Serving and
// the subcommands' side build on it.
#include "server/src/control/control.hpp"

#include "kernel/src/json_reader.hpp"
#include "kernel/src/json_text.hpp"
#include "kernel/src/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace server::control {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kernel::Error;
using kernel::Result;

// ---------------------------------------------------------------------------
// The writer.

namespace {

// Turns the control protocol's records into JSON objects and back. On the way out, ObjectWriter
// builds the text field by field, and text that is not UTF-8 is repaired, so it may not come back
// byte for byte. On the way in, document parses the whole text, read_tagged picks the variant by
// its tag, and read_fields fills a fresh record through a list of Field readers. Failures travel
// back as Error values. Tags and field names stand both in to_json and in the parse functions'
// tables, and the two must be changed together.
void append_text(std::string& out, std::string_view text) {
  std::string repaired;
  if (!kernel::utf8::valid(text)) {
    repaired = kernel::utf8::lossy(text);
    text = repaired;
  }
  kernel::json_text::append_string(out, text);
}

/// Writes `{"key":value,…}` field by field; the first call opens the object.
class ObjectWriter {
 public:
  // Keeps a reference to `out`, which must outlive the writer. No destructor closes the object, so
  // a caller that forgets close() leaves the JSON without its brace.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter& text(std::string_view key, std::string_view value) {
    this->key(key);
    append_text(out_, value);
    return *this;
  }
  ObjectWriter& maybe_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) return text(key, *value);
    // A missing value is written as null, not left out, so the key is there either way;
    // optional_field reads both forms as none.
    return raw(key, "null");
  }
  ObjectWriter& number(std::string_view key, std::uint64_t value) {
    return raw(key, std::to_string(value));
  }
  ObjectWriter& maybe_number(std::string_view key, const std::optional<std::uint64_t>& value) {
    return raw(key, value ? std::to_string(*value) : "null");
  }
  // `json` goes in unescaped, so it must already be one complete JSON value. Plain text belongs in
  // text(), which quotes it.
  ObjectWriter& raw(std::string_view key, std::string_view json) {
    this->key(key);
    out_ += json;
    return *this;
  }
  void close() { out_ += '}'; }

 private:
  void key(std::string_view key) {
    // The comma goes before each key except the first, so nothing has to be taken back when the
    // object closes.
    if (!first_) out_ += ',';
    first_ = false;
    append_text(out_, key);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

std::string session_json(const SessionState& s) {
  std::string out;
  ObjectWriter w(out);
  w.text("name", s.name).text("fingerprint", s.fingerprint).text("link_kind", s.link_kind)
      .number("since_unix", s.since_unix);
  w.close();
  return out;
}

}  // namespace

std::string to_json(const Access& access) {
  std::string out;
  ObjectWriter w(out);
  w.number("port", access.port).text("token", access.token);
  w.close();
  return out;
}

std::string to_json(const Command& command) {
  std::string out;
  ObjectWriter w(out);
  // The branches are separate tests with no final else: a new command type without a branch here
  // would compile and be written as "{}", which read_tagged refuses for its missing tag.
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, command::Status>) w.text("command", "status");
        if constexpr (std::is_same_v<T, command::Pair>)
          w.text("command", "pair").number("validity_s", c.validity_s);
        if constexpr (std::is_same_v<T, command::PairingCancel>) w.text("command", "pairing_cancel");
        if constexpr (std::is_same_v<T, command::Clients>) w.text("command", "clients");
        if constexpr (std::is_same_v<T, command::Revoke>) w.text("command", "revoke").text("hash", c.hash);
        if constexpr (std::is_same_v<T, command::Stop>) w.text("command", "stop");
      },
      command);
  w.close();
  return out;
}

std::string to_json(const Response& response) {
  std::string out;
  ObjectWriter w(out);
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // The tag comes first by habit of the writer only; in an object the reader finds it
        // anywhere. The fields follow the order of the table in parse_response.
        if constexpr (std::is_same_v<T, response::Status>) {
          w.text("response", "status")
              .text("working_dir", r.working_dir)
              .text("server_fingerprint", r.server_fingerprint)
              .number("uptime_s", r.uptime_s)
              .text("agent_state", r.agent_state)
              .maybe_text("unavailable_reason", r.unavailable_reason)
              .raw("session", r.session ? session_json(*r.session) : "null")
              .maybe_text("service", r.service)
              .number("conversations", r.conversations)
              .text("mirror_hash", r.mirror_hash)
              .maybe_number("free_space_b", r.free_space_b)
              .maybe_number("service_since_unix", r.service_since_unix);
        }
        if constexpr (std::is_same_v<T, response::Pairing>) {
          w.text("response", "pairing").text("code", r.code).text("qr", r.qr)
              .number("expires_in_s", r.expires_in_s);
        }
        if constexpr (std::is_same_v<T, response::Clients>) {
          // The array is put together by hand because ObjectWriter writes objects only. An empty
          // list gives "[]", which is still an array to as_clients.
          std::string list = "[";
          for (std::size_t i = 0; i < r.clients.size(); ++i) {
            if (i > 0) list += ',';
            list += r.clients[i].compact();
          }
          list += ']';
          w.text("response", "clients").raw("clients", list);
        }
        if constexpr (std::is_same_v<T, response::Done>) w.text("response", "done").text("message", r.message);
        if constexpr (std::is_same_v<T, response::Error>)
          w.text("response", "error").text("description", r.description);
      },
      response);
  w.close();
  return out;
}

// ---------------------------------------------------------------------------
// The reader: the kernel's JSON reader, which keeps byte positions, so these
// messages can say where the text went wrong, and keeps every object entry, so
// a repeated key is seen.

namespace {

using Json = kernel::json_reader::Value;

/// " at line L column C" for an error noticed once `consumed` bytes were read.
std::string position(std::string_view text, std::size_t consumed) {
  // Callers may pass one byte more than the text has, so the count is cut to its length.
  consumed = std::min(consumed, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, consumed - line_start);
}

// How deep arrays and objects may nest before the kernel's reader stops with TooDeep; it bounds
// what a hostile or broken text can make the reader do.
constexpr int kDepthLimit = 127;

Error fail(std::string_view text, std::string_view message, std::size_t consumed) {
  return Error(std::string(message) + position(text, consumed));
}

Error string_error(std::string_view text, const kernel::json_text::StringStop& stop) {
  using kernel::json_text::StringFault;
  // The position depends on the fault: a string cut short points to the end of the text, most
  // faults count the offending byte as read (`stop.at + 1`), and the two surrogate faults stop
  // just before it.
  switch (stop.fault) {
    case StringFault::Unterminated:
    case StringFault::ShortHex: return fail(text, "EOF while parsing a string", text.size());
    case StringFault::ControlCharacter:
      return fail(text, "control character (\\u0000-\\u001F) found while parsing a string", stop.at + 1);
    case StringFault::BadEscape:
    case StringFault::BadHex: return fail(text, "invalid escape", stop.at + 1);
    case StringFault::LoneLowSurrogate:
    case StringFault::BadLowSurrogate: return fail(text, "lone leading surrogate in hex escape", stop.at);
    case StringFault::MissingLowSurrogate:
      return fail(text, "unexpected end of hex escape", std::min(stop.at + 1, text.size()));
    case StringFault::BadUtf8: return fail(text, "invalid unicode code point", stop.at + 1);
  }
  return fail(text, "invalid string", stop.at + 1);
}

/// Why `text` is no JSON text, in this protocol's words: a fault found at a
/// byte is told once that byte was read, one at the end as end of input.
Error reading_error(std::string_view text, const kernel::json_reader::Stop& stop) {
  using F = kernel::json_reader::Fault;
  using kernel::json_reader::Place;
  // The same fault reads differently at the end of the text. The branches below also rely on this
  // check before they look at `text[stop.at]`, which would be out of range there.
  const bool at_end = stop.at >= text.size();
  const std::size_t read = stop.at + 1;
  switch (stop.fault) {
    case F::TrailingCharacters: return fail(text, "trailing characters", read);
    case F::ExpectedValue:
      // An array that ends right after its bracket is an unfinished list; one that ends after a
      // comma, as in "[1,", is an unfinished value.
      if (at_end) {
        if (stop.place == Place::FirstItem) return fail(text, "EOF while parsing a list", text.size());
        return fail(text, "EOF while parsing a value", text.size());
      }
      if (stop.place == Place::NextItem && text[stop.at] == ']') return fail(text, "trailing comma", read);
      return fail(text, "expected value", read);
    case F::BadLiteral:
      if (at_end) return fail(text, "EOF while parsing a value", text.size());
      return fail(text, "expected ident", read);
    case F::NumberNoDigit:
    case F::NumberLeadingZero:
    case F::NumberNoFraction:
    case F::NumberNoExponent:
      if (at_end) return fail(text, "EOF while parsing a value", text.size());
      return fail(text, "invalid number", read);
    // Unlike the other number faults, this one adds no byte to the position.
    case F::NumberOutOfRange: return fail(text, "number out of range", stop.at);
    case F::String: return string_error(text, stop.string);
    case F::TooDeep: return fail(text, "recursion limit exceeded", read);
    case F::UnterminatedArray: return fail(text, "EOF while parsing a list", text.size());
    case F::ArraySeparator: return fail(text, "expected `,` or `]`", read);
    case F::ExpectedKey:
      if (at_end) return fail(text, "EOF while parsing an object", text.size());
      // A closing brace is a trailing comma only right after a comma; anywhere else it is simply
      // not a key.
      if (stop.after_comma && text[stop.at] == '}') return fail(text, "trailing comma", read);
      return fail(text, "key must be a string", read);
    case F::ExpectedColon:
      if (at_end) return fail(text, "EOF while parsing an object", text.size());
      return fail(text, "expected `:`", read);
    case F::UnterminatedObject: return fail(text, "EOF while parsing an object", text.size());
    case F::ObjectSeparator: return fail(text, "expected `,` or `}`", read);
  }
  return fail(text, "invalid JSON", read);
}

/// One value with optional white space around it, nothing else.
Result<Json> document(std::string_view text) {
  // The reader returns either a value or the stop that ended it. The value's `end` is kept for
  // later messages about the text as a whole.
  auto read = kernel::json_reader::read(text, {.max_depth = kDepthLimit, .finite_numbers = true});
  if (auto* stop = std::get_if<kernel::json_reader::Stop>(&read)) return reading_error(text, *stop);
  return std::get<Json>(std::move(read));
}

/// A number as this protocol tells them apart: an unsigned or a negative
/// integer where it has one, else a double.
struct Number {
  // Tells which one of the three members below holds the number; the other two keep their zeros.
  enum class Kind { UInt, NegInt, Float };
  Kind kind = Kind::Float;
  std::uint64_t uint = 0;
  std::int64_t negint = 0;
  double real = 0;
};

Number number_of(const Json& v) {
  Number n;
  // Works from the digits as written, because a double cannot hold every integer above 2^53
  // exactly.
  const std::string& t = v.text;
  const bool negative = !t.empty() && t[0] == '-';
  if (v.integral) {
    bool overflow = false;
    std::uint64_t magnitude = 0;
    for (std::size_t i = negative ? 1 : 0; i < t.size(); ++i) {
      unsigned d = static_cast<unsigned>(t[i] - '0');
      // Tested before multiplying, as unsigned arithmetic would wrap silently. At
      // 1844674407370955161 a further digit 5 still fits and gives the largest 64-bit value, while
      // 6 makes the limit one smaller and counts as overflow.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + d;
    }
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;  // of INT64_MIN
    if (!overflow && !negative) {
      n.kind = Number::Kind::UInt;
      n.uint = magnitude;
      return n;
    }
    // -0 is a float, as is a negative beyond 64 bits: it has no integer form.
    if (!overflow && negative && magnitude != 0 && magnitude <= kMinMagnitude) {
      // The smallest 64-bit integer has magnitude 2^63, which does not fit the signed type, so it
      // cannot be made by negating and is named directly.
      n.kind = Number::Kind::NegInt;
      n.negint = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
      return n;
    }
  }
  // Reached by everything without an integer form here: fractions, integers beyond 64 bits and -0.
  // The value is then only approximate, which is enough for an error message.
  n.real = std::strtod(t.c_str(), nullptr);
  return n;
}

// --- Shapes and values -----------------------------------------------------

/// A text in the way the messages quote it: quotation marks, with `"`, `\`
/// and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(u));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Fractions and magnitudes from 1e16 up take fmt's shortest form that reads back as the same
// value.
std::string float_text(double d) {
  // Whole numbers keep a decimal point, so 1e3 reads "1000.0", not "1000".
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

/// What stands where something else was expected.
std::string unexpected(const Json& v) {
  // Scalars are quoted with their value, while arrays and objects are named by kind only, so a
  // message does not repeat a whole structure.
  switch (v.kind) {
    case Json::Kind::Null: return "null";
    case Json::Kind::Bool: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case Json::Kind::Number: {
      Number n = number_of(v);
      if (n.kind == Number::Kind::UInt) return fmt::format("integer `{}`", n.uint);
      if (n.kind == Number::Kind::NegInt) return fmt::format("integer `{}`", n.negint);
      return fmt::format("floating point `{}`", float_text(n.real));
    }
    case Json::Kind::String: return "string " + debug_quoted(v.text);
    case Json::Kind::Array: return "sequence";
    case Json::Kind::Object: return "map";
  }
  return "null";
}

Error invalid_type(const Json& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

Result<std::string> as_text(const Json& v) {
  if (v.kind != Json::Kind::String) return invalid_type(v, "a string");
  return v.text;
}

// Tells a wrong type from a wrong value. For a u16, 70000 and -1 are integers out of range and
// give "invalid value", while 3.5 gives "invalid type: floating point `3.5`, expected u16". An
// integer beyond 64 bits counts as floating point too.
Result<std::uint64_t> as_unsigned(const Json& v, std::uint64_t max, std::string_view name) {
  if (v.kind != Json::Kind::Number) return invalid_type(v, name);
  Number n = number_of(v);
  if (n.kind == Number::Kind::UInt) {
    if (n.uint > max) return Error(fmt::format("invalid value: integer `{}`, expected {}", n.uint, name));
    return n.uint;
  }
  if (n.kind == Number::Kind::NegInt)
    return Error(fmt::format("invalid value: integer `{}`, expected {}", n.negint, name));
  return invalid_type(v, name);
}

Result<std::uint64_t> as_u64(const Json& v) {
  return as_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}
Result<std::uint32_t> as_u32(const Json& v) {
  // The cast loses nothing, because as_unsigned has already refused anything above the type's
  // maximum.
  return static_cast<std::uint32_t>(TARVO_TRY(as_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32")));
}
Result<std::uint16_t> as_u16(const Json& v) {
  return static_cast<std::uint16_t>(TARVO_TRY(as_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16")));
}

/// One field of a record: its name, whether it must be there, and what reads
/// its value (null when it is absent).
struct Field {
  // A view, not a copy: the name must outlive the field. The tables below use string literals,
  // which do.
  std::string_view name;
  bool required;
  // Returns only success or failure; the value goes straight into the record that the function was
  // bound to.
  std::function<Result<void>(const Json*)> read;
};

template <typename T>
Field required_field(std::string_view name, T& into, Result<T> (*read)(const Json&)) {
  // Holds a reference to `into`, so the record must stay in place until its fields are read. The
  // pointer is used unchecked: read_fields reports a missing required field before it would pass
  // null.
  return {name, true, [&into, read](const Json* v) -> Result<void> {
            into = TARVO_TRY(read(*v));
            return kernel::success();
          }};
}

/// An optional field: absent and null read as none.
template <typename T>
Field optional_field(std::string_view name, std::optional<T>& into, Result<T> (*read)(const Json&)) {
  return {name, false, [&into, read](const Json* v) -> Result<void> {
            // Clears the target explicitly, so an earlier value cannot survive an absent or null
            // entry.
            if (v == nullptr || v->kind == Json::Kind::Null) into.reset();
            else into = TARVO_TRY(read(*v));
            return kernel::success();
          }};
}

/// A field that reads as its default when absent.
template <typename T>
Field defaulted_field(std::string_view name, T& into, Result<T> (*read)(const Json&)) {
  return {name, false, [&into, read](const Json* v) -> Result<void> {
            // Null is not taken as absent here, unlike in an optional field: it goes to `read`,
            // and as_text or as_u32 refuses it.
            if (v != nullptr) into = TARVO_TRY(read(*v));
            return kernel::success();
          }};
}

std::string elements(std::size_t n) { return fmt::format("{} element{}", n, n == 1 ? "" : "s"); }

/// Reads the fields of an object (every entry but `skip`, the tag) or of the
/// elements of an array from `first` on. `what` names the record in length
/// messages ("struct variant Command::Pair").
Result<void> read_fields(const Json& v, std::string_view skip, std::size_t first, std::string_view what,
                         std::vector<Field>& fields) {
  if (v.kind == Json::Kind::Array) {
    // `first` is 0 for nested records. It is 1 for tagged ones, and read_tagged has by then found
    // a tag in the array, so the subtraction cannot wrap.
    std::size_t count = v.items.size() - first;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // By position nothing may be left out, optional fields included. `["pair"]` leaves a count
      // of 0 and gives "invalid length 0, expected struct variant Command::Pair with 1 element".
      if (i >= count)
        return Error(fmt::format("invalid length {}, expected {} with {}", count, what, elements(fields.size())));
      TARVO_TRY(fields[i].read(&v.items[first + i]));
    }
    // Checked after the known elements, so a bad value among them is reported first.
    // `["pair",60,1]` leaves 2 elements for 1 field and is refused.
    if (count > fields.size())
      return Error(fmt::format("invalid length {}, expected {} in sequence", count, elements(fields.size())));
    return kernel::success();
  }
  std::vector<bool> seen(fields.size(), false);
  // `keys` and `items` run in parallel: the entry at `m` has its name in one and its value in the
  // other.
  for (std::size_t m = 0; m < v.keys.size(); ++m) {
    const std::string& key = v.keys[m].name;
    if (key == skip) continue;
    // A key that matches no field falls through without an error, so an object may carry fields
    // this reader does not know. The array form has no such room.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      // A repeated key is refused even when both values are the same, so neither the first nor the
      // last wins silently.
      if (seen[i]) return Error(fmt::format("duplicate field `{}`", key));
      seen[i] = true;
      TARVO_TRY(fields[i].read(&v.items[m]));
    }
  }
  // Runs after all entries, since keys may come in any order. The first missing required field in
  // table order is the one named; the others get null and settle on none or their default.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen[i]) continue;
    if (fields[i].required) return Error(fmt::format("missing field `{}`", fields[i].name));
    TARVO_TRY(fields[i].read(nullptr));
  }
  return kernel::success();
}

/// A nested record: an object, or an array of its fields in order.
Result<void> read_record(const Json& v, std::string_view what, std::vector<Field> fields) {
  // Turns scalars and null away before read_fields, which treats whatever is not an array as an
  // object.
  if (v.kind != Json::Kind::Object && v.kind != Json::Kind::Array) return invalid_type(v, what);
  return read_fields(v, {}, 0, what, fields);
}

Result<SessionState> as_session(const Json& v) {
  SessionState s;
  // The field list lives only for this call, so its references into `s` are gone before `s` is
  // returned.
  TARVO_TRY(read_record(v, "struct SessionState",
                        {required_field("name", s.name, as_text), required_field("fingerprint", s.fingerprint, as_text),
                         required_field("link_kind", s.link_kind, as_text),
                         required_field("since_unix", s.since_unix, as_u64)}));
  return s;
}

Result<store::AuthorizedClient> as_client(const Json& v) {
  store::AuthorizedClient c;
  // A client object without the push fields still reads, with the values a fresh record starts
  // with. In the array form all six elements must be there.
  TARVO_TRY(read_record(v, "struct AuthorizedClient",
                        {required_field("fingerprint", c.fingerprint, as_text), required_field("name", c.name, as_text),
                         required_field("paired_unix", c.paired_unix, as_u64),
                         optional_field("last_connected_unix", c.last_connected_unix, as_u64),
                         defaulted_field("push_token", c.push_token, as_text),
                         defaulted_field("push_platform", c.push_platform, as_u32)}));
  return c;
}

Result<std::vector<store::AuthorizedClient>> as_clients(const Json& v) {
  if (v.kind != Json::Kind::Array) return invalid_type(v, "a sequence");
  std::vector<store::AuthorizedClient> out;
  // The first bad client ends the reading with its error; no partial list is returned.
  for (const auto& item : v.items) out.push_back(TARVO_TRY(as_client(item)));
  return out;
}

/// One variant of a tagged enumeration: its tag value and how its fields are
/// read into the result.
template <typename Enum>
struct Variant {
  std::string_view tag;
  std::string_view name;  ///< "Pair": for "struct variant Command::Pair"
  // Gets the whole value, tag included: `skip` hides the tag in an object and `first` steps over
  // it in an array.
  std::function<Result<Enum>(const Json&, std::string_view skip, std::size_t first, std::string_view what)> read;
};

/// Reads an internally tagged enumeration: an object whose `tag_key` entry
/// names the variant (anywhere in it), or an array whose first element does.
template <typename Enum>
Result<Enum> read_tagged(std::string_view text, std::string_view tag_key, std::string_view enum_name,
                         const std::vector<Variant<Enum>>& variants) {
  Json v = TARVO_TRY(document(text));
  // Adds the place where the parsed value ended, not that of the entry at fault, since the check
  // runs on the finished value.
  auto at_end = [&](Error e) { return Error(e.message() + position(text, v.end)); };
  // Errors about the text as read carry the position; errors about the
  // chosen variant's fields do not.
  const Json* tag = nullptr;
  if (v.kind == Json::Kind::Object) {
    // Goes on after the tag is found, because a second tag later in the object must be refused
    // rather than ignored.
    for (std::size_t m = 0; m < v.keys.size(); ++m) {
      if (v.keys[m].name != tag_key) continue;
      if (tag != nullptr) return at_end(Error(fmt::format("duplicate field `{}`", tag_key)));
      tag = &v.items[m];
    }
  } else if (v.kind == Json::Kind::Array) {
    // An empty array leaves `tag` null and is reported as a missing field, like an object without
    // the tag.
    if (!v.items.empty()) tag = &v.items.front();
  } else {
    return at_end(invalid_type(v, fmt::format("internally tagged enum {}", enum_name)));
  }
  if (tag == nullptr) return at_end(Error(fmt::format("missing field `{}`", tag_key)));
  if (tag->kind != Json::Kind::String) return at_end(invalid_type(*tag, "variant identifier"));
  for (const auto& variant : variants) {
    if (variant.tag != tag->text) continue;
    auto what = fmt::format("struct variant {}::{}", enum_name, variant.name);
    // The first matching variant decides, and its errors are returned unchanged. Tag values
    // therefore have to differ within a table.
    return variant.read(v, tag_key, 1, what);
  }
  std::string names;
  // Lists the accepted tags in table order, each in backquotes with a comma between, so the order
  // of the table shows in the message.
  for (const auto& variant : variants) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", variant.tag);
  return at_end(Error(fmt::format("unknown variant `{}`, expected one of {}", tag->text, names)));
}

// g++ 12 warns, wrongly, that the result's vector may be destroyed uninitialized
// once the variant's moves are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
/// A variant whose fields are given by `fields(value)`, filled into a T.
template <typename Enum, typename T>
Variant<Enum> variant(std::string_view tag, std::string_view name, std::vector<Field> (*fields)(T&)) {
  return {tag, name, [fields](const Json& v, std::string_view skip, std::size_t first, std::string_view what)
              -> Result<Enum> {
            // Each call makes its own record, so the static tables keep nothing from one parse to
            // the next. The list refers to `out`, which may be moved only after read_fields is
            // done with it.
            T out{};
            auto list = fields(out);
            TARVO_TRY(read_fields(v, skip, first, what, list));
            return Enum(std::move(out));
          }};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// An object may still carry unknown keys beside its tag, but `["status",1]` is refused with
// "invalid length 1, expected 0 elements in sequence".
template <typename T>
std::vector<Field> no_fields(T&) {
  return {};
}

}  // namespace

Result<Access> parse_access(std::string_view text) {
  Json v = TARVO_TRY(document(text));
  Access a;
  auto r = read_record(v, "struct Access", {required_field("port", a.port, as_u16), required_field("token", a.token, as_text)});
  // Here field errors do get a position, the end of the parsed value, unlike those of a tagged
  // variant's fields.
  if (!r) return Error(r.error().message() + position(text, v.end));
  return a;
}

Result<Command> parse_command(std::string_view text) {
  // Built once, on the first call, and only read afterwards. The lambdas capture nothing, so they
  // convert to the plain function pointers that `variant` takes, whose template arguments are
  // spelled out because a lambda cannot supply them.
  static const std::vector<Variant<Command>> variants = {
      variant<Command, command::Status>("status", "Status", no_fields),
      variant<Command, command::Pair>("pair", "Pair",
                                      [](command::Pair& p) {
                                        // Any unsigned 64-bit number passes; the range of the
                                        // validity is applied by clamp_validity, not here.
                                        return std::vector<Field>{required_field("validity_s", p.validity_s, as_u64)};
                                      }),
      variant<Command, command::PairingCancel>("pairing_cancel", "PairingCancel", no_fields),
      variant<Command, command::Clients>("clients", "Clients", no_fields),
      variant<Command, command::Revoke>("revoke", "Revoke",
                                        [](command::Revoke& r) {
                                          return std::vector<Field>{required_field("hash", r.hash, as_text)};
                                        }),
      variant<Command, command::Stop>("stop", "Stop", no_fields),
  };
  return read_tagged<Command>(text, "command", "Command", variants);
}

Result<Response> parse_response(std::string_view text) {
  static const std::vector<Variant<Response>> variants = {
      variant<Response, response::Status>(
          "status", "Status",
          [](response::Status& s) {
            // The order of this list is the order of the array form: moving an entry changes how
            // such texts are read, and adding even an optional one makes shorter arrays fail.
            // Objects are bound by neither.
            return std::vector<Field>{
                required_field("working_dir", s.working_dir, as_text),
                required_field("server_fingerprint", s.server_fingerprint, as_text),
                required_field("uptime_s", s.uptime_s, as_u64),
                required_field("agent_state", s.agent_state, as_text),
                optional_field("unavailable_reason", s.unavailable_reason, as_text),
                optional_field("session", s.session, as_session),
                optional_field("service", s.service, as_text),
                required_field("conversations", s.conversations, as_u64),
                required_field("mirror_hash", s.mirror_hash, as_text),
                optional_field("free_space_b", s.free_space_b, as_u64),
                optional_field("service_since_unix", s.service_since_unix, as_u64)};
          }),
      variant<Response, response::Pairing>("pairing", "Pairing",
                                           [](response::Pairing& p) {
                                             return std::vector<Field>{required_field("code", p.code, as_text),
                                                                       required_field("qr", p.qr, as_text),
                                                                       required_field("expires_in_s", p.expires_in_s, as_u64)};
                                           }),
      variant<Response, response::Clients>("clients", "Clients",
                                           [](response::Clients& c) {
                                             // Each item goes through as_client, so one faulty
                                             // client makes the whole answer fail.
                                             return std::vector<Field>{required_field("clients", c.clients, as_clients)};
                                           }),
      variant<Response, response::Done>("done", "Done",
                                        [](response::Done& d) {
                                          return std::vector<Field>{required_field("message", d.message, as_text)};
                                        }),
      variant<Response, response::Error>("error", "Error",
                                         [](response::Error& e) {
                                           // A description that reads well is a successful parse:
                                           // the result then holds a response::Error, apart from
                                           // the Error returned when the text itself cannot be
                                           // read.
                                           return std::vector<Field>{required_field("description", e.description, as_text)};
                                         }),
  };
  return read_tagged<Response>(text, "response", "Response", variants);
}

// Only joins the names; nothing is created or looked up, and a relative `state_dir` gives a
// relative path.
fs::path access_path(const fs::path& state_dir) { return state_dir / "control.json"; }

fs::path lock_path(const fs::path& state_dir) { return state_dir / "server.lock"; }

}  // namespace server::control
