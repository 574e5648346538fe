#include "server/src/control.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/src/json_reader.hpp"
#include "kernel/src/json_text.hpp"
#include "kernel/src/line_reader.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/messages/messages.hpp"
#include "kernel/src/platform.hpp"
#include "kernel/src/service.hpp"
#include "kernel/src/socket.hpp"
#include "kernel/src/utf8.hpp"
#include "server/src/session.hpp"
#include "server/src/settings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <qrencode.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

namespace server::control {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using asio::ip::udp;
using kernel::Error;
using kernel::Result;

constexpr std::uint64_t kMinValidity = 30;
constexpr std::uint64_t kMaxValidity = 3600;

// ---------------------------------------------------------------------------
// The writer.

namespace {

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
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter& text(std::string_view key, std::string_view value) {
    this->key(key);
    append_text(out_, value);
    return *this;
  }
  ObjectWriter& maybe_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) return text(key, *value);
    return raw(key, "null");
  }
  ObjectWriter& number(std::string_view key, std::uint64_t value) {
    return raw(key, std::to_string(value));
  }
  ObjectWriter& maybe_number(std::string_view key, const std::optional<std::uint64_t>& value) {
    return raw(key, value ? std::to_string(*value) : "null");
  }
  ObjectWriter& raw(std::string_view key, std::string_view json) {
    this->key(key);
    out_ += json;
    return *this;
  }
  void close() { out_ += '}'; }

 private:
  void key(std::string_view key) {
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

constexpr int kDepthLimit = 127;

Error fail(std::string_view text, std::string_view message, std::size_t consumed) {
  return Error(std::string(message) + position(text, consumed));
}

Error string_error(std::string_view text, const kernel::json_text::StringStop& stop) {
  using kernel::json_text::StringFault;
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
  const bool at_end = stop.at >= text.size();
  const std::size_t read = stop.at + 1;
  switch (stop.fault) {
    case F::TrailingCharacters: return fail(text, "trailing characters", read);
    case F::ExpectedValue:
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
    case F::NumberOutOfRange: return fail(text, "number out of range", stop.at);
    case F::String: return string_error(text, stop.string);
    case F::TooDeep: return fail(text, "recursion limit exceeded", read);
    case F::UnterminatedArray: return fail(text, "EOF while parsing a list", text.size());
    case F::ArraySeparator: return fail(text, "expected `,` or `]`", read);
    case F::ExpectedKey:
      if (at_end) return fail(text, "EOF while parsing an object", text.size());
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
  auto read = kernel::json_reader::read(text, {.max_depth = kDepthLimit, .finite_numbers = true});
  if (auto* stop = std::get_if<kernel::json_reader::Stop>(&read)) return reading_error(text, *stop);
  return std::get<Json>(std::move(read));
}

/// A number as this protocol tells them apart: an unsigned or a negative
/// integer where it has one, else a double.
struct Number {
  enum class Kind { UInt, NegInt, Float };
  Kind kind = Kind::Float;
  std::uint64_t uint = 0;
  std::int64_t negint = 0;
  double real = 0;
};

Number number_of(const Json& v) {
  Number n;
  const std::string& t = v.text;
  const bool negative = !t.empty() && t[0] == '-';
  if (v.integral) {
    bool overflow = false;
    std::uint64_t magnitude = 0;
    for (std::size_t i = negative ? 1 : 0; i < t.size(); ++i) {
      unsigned d = static_cast<unsigned>(t[i] - '0');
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
      n.kind = Number::Kind::NegInt;
      n.negint = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
      return n;
    }
  }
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

std::string float_text(double d) {
  // Whole numbers keep a decimal point, so 1e3 reads "1000.0", not "1000".
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

/// What stands where something else was expected.
std::string unexpected(const Json& v) {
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
  return static_cast<std::uint32_t>(TARVO_TRY(as_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32")));
}
Result<std::uint16_t> as_u16(const Json& v) {
  return static_cast<std::uint16_t>(TARVO_TRY(as_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16")));
}

/// One field of a record: its name, whether it must be there, and what reads
/// its value (null when it is absent).
struct Field {
  std::string_view name;
  bool required;
  std::function<Result<void>(const Json*)> read;
};

template <typename T>
Field required_field(std::string_view name, T& into, Result<T> (*read)(const Json&)) {
  return {name, true, [&into, read](const Json* v) -> Result<void> {
            into = TARVO_TRY(read(*v));
            return kernel::success();
          }};
}

/// An optional field: absent and null read as none.
template <typename T>
Field optional_field(std::string_view name, std::optional<T>& into, Result<T> (*read)(const Json&)) {
  return {name, false, [&into, read](const Json* v) -> Result<void> {
            if (v == nullptr || v->kind == Json::Kind::Null) into.reset();
            else into = TARVO_TRY(read(*v));
            return kernel::success();
          }};
}

/// A field that reads as its default when absent.
template <typename T>
Field defaulted_field(std::string_view name, T& into, Result<T> (*read)(const Json&)) {
  return {name, false, [&into, read](const Json* v) -> Result<void> {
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
    std::size_t count = v.items.size() - first;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= count)
        return Error(fmt::format("invalid length {}, expected {} with {}", count, what, elements(fields.size())));
      TARVO_TRY(fields[i].read(&v.items[first + i]));
    }
    if (count > fields.size())
      return Error(fmt::format("invalid length {}, expected {} in sequence", count, elements(fields.size())));
    return kernel::success();
  }
  std::vector<bool> seen(fields.size(), false);
  for (std::size_t m = 0; m < v.keys.size(); ++m) {
    const std::string& key = v.keys[m].name;
    if (key == skip) continue;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      if (seen[i]) return Error(fmt::format("duplicate field `{}`", key));
      seen[i] = true;
      TARVO_TRY(fields[i].read(&v.items[m]));
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen[i]) continue;
    if (fields[i].required) return Error(fmt::format("missing field `{}`", fields[i].name));
    TARVO_TRY(fields[i].read(nullptr));
  }
  return kernel::success();
}

/// A nested record: an object, or an array of its fields in order.
Result<void> read_record(const Json& v, std::string_view what, std::vector<Field> fields) {
  if (v.kind != Json::Kind::Object && v.kind != Json::Kind::Array) return invalid_type(v, what);
  return read_fields(v, {}, 0, what, fields);
}

Result<SessionState> as_session(const Json& v) {
  SessionState s;
  TARVO_TRY(read_record(v, "struct SessionState",
                        {required_field("name", s.name, as_text), required_field("fingerprint", s.fingerprint, as_text),
                         required_field("link_kind", s.link_kind, as_text),
                         required_field("since_unix", s.since_unix, as_u64)}));
  return s;
}

Result<store::AuthorizedClient> as_client(const Json& v) {
  store::AuthorizedClient c;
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
  for (const auto& item : v.items) out.push_back(TARVO_TRY(as_client(item)));
  return out;
}

/// One variant of a tagged enumeration: its tag value and how its fields are
/// read into the result.
template <typename Enum>
struct Variant {
  std::string_view tag;
  std::string_view name;  ///< "Pair": for "struct variant Command::Pair"
  std::function<Result<Enum>(const Json&, std::string_view skip, std::size_t first, std::string_view what)> read;
};

/// Reads an internally tagged enumeration: an object whose `tag_key` entry
/// names the variant (anywhere in it), or an array whose first element does.
template <typename Enum>
Result<Enum> read_tagged(std::string_view text, std::string_view tag_key, std::string_view enum_name,
                         const std::vector<Variant<Enum>>& variants) {
  Json v = TARVO_TRY(document(text));
  auto at_end = [&](Error e) { return Error(e.message() + position(text, v.end)); };
  // Errors about the text as read carry the position; errors about the
  // chosen variant's fields do not.
  const Json* tag = nullptr;
  if (v.kind == Json::Kind::Object) {
    for (std::size_t m = 0; m < v.keys.size(); ++m) {
      if (v.keys[m].name != tag_key) continue;
      if (tag != nullptr) return at_end(Error(fmt::format("duplicate field `{}`", tag_key)));
      tag = &v.items[m];
    }
  } else if (v.kind == Json::Kind::Array) {
    if (!v.items.empty()) tag = &v.items.front();
  } else {
    return at_end(invalid_type(v, fmt::format("internally tagged enum {}", enum_name)));
  }
  if (tag == nullptr) return at_end(Error(fmt::format("missing field `{}`", tag_key)));
  if (tag->kind != Json::Kind::String) return at_end(invalid_type(*tag, "variant identifier"));
  for (const auto& variant : variants) {
    if (variant.tag != tag->text) continue;
    auto what = fmt::format("struct variant {}::{}", enum_name, variant.name);
    return variant.read(v, tag_key, 1, what);
  }
  std::string names;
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
            T out{};
            auto list = fields(out);
            TARVO_TRY(read_fields(v, skip, first, what, list));
            return Enum(std::move(out));
          }};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

template <typename T>
std::vector<Field> no_fields(T&) {
  return {};
}

}  // namespace

Result<Access> parse_access(std::string_view text) {
  Json v = TARVO_TRY(document(text));
  Access a;
  auto r = read_record(v, "struct Access", {required_field("port", a.port, as_u16), required_field("token", a.token, as_text)});
  if (!r) return Error(r.error().message() + position(text, v.end));
  return a;
}

Result<Command> parse_command(std::string_view text) {
  static const std::vector<Variant<Command>> variants = {
      variant<Command, command::Status>("status", "Status", no_fields),
      variant<Command, command::Pair>("pair", "Pair",
                                      [](command::Pair& p) {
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
                                             return std::vector<Field>{required_field("clients", c.clients, as_clients)};
                                           }),
      variant<Response, response::Done>("done", "Done",
                                        [](response::Done& d) {
                                          return std::vector<Field>{required_field("message", d.message, as_text)};
                                        }),
      variant<Response, response::Error>("error", "Error",
                                         [](response::Error& e) {
                                           return std::vector<Field>{required_field("description", e.description, as_text)};
                                         }),
  };
  return read_tagged<Response>(text, "response", "Response", variants);
}

fs::path access_path(const fs::path& state_dir) { return state_dir / "control.json"; }

fs::path lock_path(const fs::path& state_dir) { return state_dir / "server.lock"; }

// ---------------------------------------------------------------------------
// Pairing codes.

std::uint64_t clamp_validity(std::uint64_t validity_s) {
  return std::clamp<std::uint64_t>(validity_s, kMinValidity, kMaxValidity);
}

std::string direct_address(const settings::Settings& settings, udp::endpoint quic_address) {
  if (settings.pairing_address) return *settings.pairing_address;
  if (auto reachable = kernel::service::reachable_address(quic_address.address()))
    return kernel::socket::format_address(udp::endpoint(*reachable, quic_address.port()));
  return fmt::format("127.0.0.1:{}", quic_address.port());
}

namespace {

std::optional<std::string> directory_name(const fs::path& dir) {
  // The last name, skipping trailing separators and "." as a path's own
  // reading does; a root or a final ".." names nothing.
  std::optional<fs::path> last;
  for (const auto& part : dir) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (!last || *last == ".." || last->has_root_directory() || *last == dir.root_name()) return std::nullopt;
  std::string name = kernel::utf8::lossy(last->string());
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> host_name(const std::optional<std::string>& hostname,
                                     const std::optional<std::string>& computername) {
  const std::optional<std::string>* chosen = nullptr;
  if (hostname && kernel::utf8::valid(*hostname)) chosen = &hostname;
  else if (computername && kernel::utf8::valid(*computername)) chosen = &computername;
  if (chosen == nullptr) return std::nullopt;
  std::string_view name = kernel::utf8::trim(**chosen);
  while (name.ends_with(".local")) name.remove_suffix(6);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string server_name(const fs::path& working_dir, const std::optional<std::string>& hostname,
                        const std::optional<std::string>& computername) {
  auto dir = directory_name(working_dir);
  auto host = host_name(hostname, computername);
  if (dir && host) return fmt::format("{} · {}", *dir, *host);
  if (dir) return *dir;
  if (host) return *host;
  return "počítač";
}

std::string server_name(const fs::path& working_dir) {
  return server_name(working_dir, environment("HOSTNAME"), environment("COMPUTERNAME"));
}

Result<std::string> qr_to_text(std::string_view text) {
  std::string data(text);
  // A text with a NUL byte cannot go through the string interface, which
  // would cut it there; the byte-mode interface takes it whole.
  errno = 0;
  QRcode* code = data.find('\0') == std::string::npos
                     ? QRcode_encodeString(data.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1)
                     : QRcode_encodeData(static_cast<int>(data.size()),
                                         reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M);
  if (code == nullptr) {
    int err = errno;
    return Error(err == ERANGE ? std::string("text je pro QR kód příliš dlouhý")
                               : std::string(err != 0 ? std::strerror(err) : "neznámá chyba kodéru"))
        .context("sestavení QR kódu");
  }
  constexpr int kBorder = 4;
  const int width = code->width;
  const int side = width + 2 * kBorder;
  auto dark = [&](int row, int col) {
    int r = row - kBorder;
    int c = col - kBorder;
    if (r < 0 || c < 0 || r >= width || c >= width) return false;
    return (code->data[r * width + c] & 1) != 0;
  };
  std::string out;
  for (int row = 0; row < side; row += 2) {
    if (row > 0) out += '\n';
    for (int col = 0; col < side; ++col) {
      bool upper = dark(row, col);
      bool lower = row + 1 < side && dark(row + 1, col);
      out += upper ? (lower ? "█" : "▀") : (lower ? "▄" : " ");
    }
  }
  QRcode_free(code);
  return out;
}

// ---------------------------------------------------------------------------
// Pairing code issuance.

asio::awaitable<Result<IssuedCode>> build_code(std::shared_ptr<session::Server> server,
                                               std::uint64_t validity_s, udp::endpoint quic_address) {
  const auto& settings = *server->settings;
  std::uint64_t validity = clamp_validity(validity_s);
  auto token = session::Server::new_token();
  std::uint64_t expiry = session::now() + validity;
  kernel::messages::PairingCode code;
  code.version = 1;
  code.server_fingerprint = server->identity.fingerprint();
  code.address = settings.service_address ? *settings.service_address : direct_address(settings, quic_address);
  if (settings.secret) code.secret.assign(settings.secret->begin(), settings.secret->end());
  code.token = token;
  code.expires_unix = expiry;
  code.server_name = server_name(settings.working_dir);
  code.service_fingerprint = settings.service_fingerprint.value_or("");
  // Nothing is stored until both the text and its drawing exist.
  std::string text = TARVO_CO_TRY(code.encode());
  std::string qr = TARVO_CO_TRY(qr_to_text(text));
  session::PairingOffer offer{std::move(token), text, expiry};
  co_await server->save_offer(std::move(offer));
  co_return IssuedCode{std::move(text), std::move(qr), validity};
}

// ---------------------------------------------------------------------------
// Lines on a TCP connection.

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kTokenLineLimit = 4096;
constexpr auto kTokenLineTime = std::chrono::seconds(10);
constexpr std::size_t kCommandLineLimit = 1 << 20;
constexpr std::size_t kAnswerLineLimit = std::size_t{64} << 20;
constexpr std::size_t kDrainLimit = 64 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr auto kAcceptPause = std::chrono::milliseconds(200);
/// Control connections served at once. A subcommand holds one for a moment;
/// the bound keeps a flood of local connections from taking the descriptors
/// that QUIC, the store and the agent host need.
constexpr std::size_t kMaxConnections = 64;

constexpr std::string_view kLog = "server::control";

using LineReader = kernel::line_reader::LineReader<tcp::socket>;
using LineStatus = kernel::line_reader::Status;

asio::awaitable<Result<void>> write_all(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return Error(ec.message());
  co_return kernel::success();
}

/// Closes a connection whose peer may still be sending: the sending side is
/// shut first and what arrives is read away (bounded), so the peer sees an
/// orderly end instead of a reset.
asio::awaitable<void> close_gently(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = [](tcp::socket& s) -> asio::awaitable<void> {
    std::size_t total = 0;
    char chunk[kReadChunk];
    while (total < kDrainLimit) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      total += n;
      if (ec) break;
    }
  };
  co_await kernel::runtime::with_timeout(drain(socket), kDrainTime);
  socket.close(ignored);
}

std::string token_text() {
  auto bytes = session::Server::new_token();
  return kernel::frame::to_hex(bytes);
}

bool blank(std::string_view line) { return kernel::utf8::trim(line).empty(); }

/// Accept errors that say nothing about the listener itself: a connection
/// that went away before it was taken, or a shortage that passes.
enum class AcceptError { Retry, Pause, Fatal };
AcceptError classify(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted ||
      ec == asio::error::interrupted || ec == errc::protocol_error)
    return AcceptError::Retry;
  if (ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
      ec == asio::error::no_buffer_space || ec == asio::error::no_memory)
    return AcceptError::Pause;
  return AcceptError::Fatal;
}

/// The places of the connections being served. When every place is taken,
/// a new connection displaces the oldest one still waiting for its token
/// line, since only a holder of the token is worth a place; when every one
/// holds the token, accepting waits until one ends.
class Places {
 public:
  /// A place for the next connection: its number, or nothing when all are
  /// taken; `victim` is then the oldest one waiting for its token, if any,
  /// which no longer counts as waiting.
  std::optional<std::uint64_t> take(std::optional<kernel::runtime::Task>& victim) {
    std::lock_guard lock(m_);
    if (live_ < kMaxConnections) {
      ++live_;
      waiting_.emplace(next_, std::nullopt);
      return next_++;
    }
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (!it->second) continue;  // not started yet, so not the oldest one
      victim = std::move(it->second);
      waiting_.erase(it);
      break;
    }
    return std::nullopt;
  }
  /// The task serving connection `number`, so that it can be displaced.
  void started(std::uint64_t number, kernel::runtime::Task task) {
    std::lock_guard lock(m_);
    if (auto it = waiting_.find(number); it != waiting_.end()) it->second = std::move(task);
  }
  /// Connection `number` presented the token: it keeps its place.
  void trusted(std::uint64_t number) {
    std::lock_guard lock(m_);
    waiting_.erase(number);
  }
  /// Connection `number` has ended and closed its socket.
  void release(std::uint64_t number) {
    std::lock_guard lock(m_);
    waiting_.erase(number);
    --live_;
  }

 private:
  std::mutex m_;
  std::size_t live_ = 0;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::optional<kernel::runtime::Task>> waiting_;  ///< by age, oldest first
};

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<session::Server> server,
                                      std::string token, udp::endpoint quic_address, StopSender stop,
                                      std::shared_ptr<Places> places, std::uint64_t number) {
  // Released however the task ends, displaced ones included, once the socket is closed.
  struct Release {
    Places& places;
    std::uint64_t number;
    ~Release() { places.release(number); }
  } release{*places, number};
  auto r = co_await serve(std::move(socket), std::move(server), std::move(token), quic_address, std::move(stop),
                          [&] { places->trusted(number); });
  if (!r) kernel::log::debug(kLog, "control: {:#}", r.error());
}

asio::awaitable<void> accept_task(tcp::acceptor acceptor, std::string token, fs::path access_file,
                                  std::shared_ptr<session::Server> server, udp::endpoint quic_address,
                                  StopSender stop) {
  auto places = std::make_shared<Places>();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      std::optional<std::uint64_t> number;
      for (;;) {
        std::optional<kernel::runtime::Task> victim;
        number = places->take(victim);
        if (number) break;
        if (!victim) {
          co_await kernel::runtime::sleep_for(kAcceptPause);
          continue;
        }
        kernel::log::debug(kLog, "control: všech {} míst obsazeno, zavírám nejstarší spojení bez tokenu",
                           kMaxConnections);
        victim->abort();
        co_await victim->join();
      }
      auto task = kernel::runtime::spawn(
          server->executor, connection_task(std::move(socket), server, token, quic_address, stop, places, *number));
      places->started(*number, std::move(task));
      continue;
    }
    auto kind = classify(ec);
    if (kind == AcceptError::Retry) continue;
    if (kind == AcceptError::Pause) {
      // Out of descriptors or memory: give the running connections time to
      // end instead of giving the interface up.
      co_await kernel::runtime::sleep_for(kAcceptPause);
      continue;
    }
    break;
  }
  std::error_code ignored;
  fs::remove(access_file, ignored);
  // Returning drops the listener, the token, the Server handle and this stop sender.
}

}  // namespace

// ---------------------------------------------------------------------------
// The Server side.

asio::awaitable<Result<void>> start(fs::path state_dir, std::shared_ptr<session::Server> server, StopSender stop,
                                    udp::endpoint quic_address) {
  tcp::acceptor acceptor(server->executor);
  boost::system::error_code ec;
  tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  if (acceptor.open(loopback.protocol(), ec); !ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Error(ec.message()).context("naslouchání řídicího rozhraní");
  auto local = acceptor.local_endpoint(ec);
  if (ec) co_return Error(ec.message());
  std::uint16_t port = local.port();
  std::string token = token_text();
  auto path = access_path(state_dir);
  std::string json = to_json(Access{port, token});
  auto written = kernel::platform::replace_owner_only(
      path, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
  if (!written) co_return std::move(written).context(fmt::format("zápis {}", path.string()));
  kernel::log::info(kLog, "control: naslouchám na 127.0.0.1:{}", port);
  kernel::runtime::spawn(server->executor, accept_task(std::move(acceptor), std::move(token), std::move(path),
                                                       server, quic_address, std::move(stop)));
  co_return kernel::success();
}

asio::awaitable<Result<void>> serve(tcp::socket socket, std::shared_ptr<session::Server> server, std::string token,
                                    udp::endpoint quic_address, StopSender stop, std::function<void()> on_token) {
  LineReader reader(socket);
  std::string line;
  auto first = co_await kernel::runtime::with_timeout(reader.next(line, kTokenLineLimit), kTokenLineTime);
  if (!first) {
    socket.close();
    co_return Error("řádek s tokenem nepřišel do 10 s");
  }
  if (!*first) co_return std::move(*first).error();
  if (**first == LineStatus::Closed) co_return kernel::success();
  auto presented = kernel::utf8::trim(line);
  bool valid = **first == LineStatus::Line &&
               session::tokens_equal({reinterpret_cast<const std::uint8_t*>(presented.data()), presented.size()},
                                     {reinterpret_cast<const std::uint8_t*>(token.data()), token.size()});
  if (!valid) {
    kernel::log::warn(kLog, "control: odmítnut pokus s neplatným tokenem");
    co_await close_gently(socket);
    co_return kernel::success();
  }
  if (on_token) on_token();
  for (;;) {
    auto next = co_await reader.next(line, kCommandLineLimit);
    if (!next) co_return std::move(next).error();
    auto status = *next;
    if (status == LineStatus::Closed) co_return kernel::success();
    if (status == LineStatus::TooLong) {
      co_await close_gently(socket);
      co_return Error("příkaz je delší než 1 MiB");
    }
    if (!kernel::utf8::valid(line)) co_return Error("řádek není platné UTF-8");
    if (blank(line)) continue;
    auto command = parse_command(line);
    // (No co_await inside a conditional expression or next to temporaries:
    // g++ 12 destroys such temporaries twice.)
    Response answer;
    if (command) answer = co_await run(server, quic_address, *command);
    else answer = response::Error{"nesrozumitelný příkaz: " + command.error().full()};
    std::string out = to_json(answer);
    out += '\n';
    auto written = co_await write_all(socket, out);
    // The answer goes out before the stop is asked for, so the subcommand
    // gets it even when the process ends at once; a peer gone before it
    // still stops the Server. A stop already pending makes a second one
    // unnecessary: never wait for room.
    if (command && std::holds_alternative<command::Stop>(*command)) (void)stop.try_send(StopRequest{});
    if (!written) co_return written;
  }
}

namespace {

asio::awaitable<response::Status> status_of(std::shared_ptr<session::Server> server) {
  auto status = co_await server->status();
  response::Status s;
  s.working_dir = kernel::utf8::lossy(server->settings->working_dir.string());
  s.server_fingerprint = server->identity.fingerprint();
  s.uptime_s = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(status.uptime).count());
  s.agent_state = std::string(kernel::messages::name_of(status.agent_state));
  s.unavailable_reason = std::move(status.unavailable_reason);
  if (const auto& current = status.session)
    s.session = SessionState{current->name, current->fingerprint,
                             std::string(kernel::messages::name_of(current->link_kind)), current->since_unix};
  s.service = server->settings->service_address;
  s.service_since_unix = status.service_since_unix;
  s.conversations = status.conversations;
  s.mirror_hash = kernel::frame::to_hex(status.mirror_hash);
  s.free_space_b = status.free_space;
  co_return s;
}

asio::awaitable<Response> pairing(std::shared_ptr<session::Server> server, std::uint64_t validity_s,
                                  udp::endpoint quic_address) {
  auto issued = co_await build_code(std::move(server), validity_s, quic_address);
  Response answer = issued ? Response(response::Pairing{issued->code, issued->qr, issued->expires_in_s})
                           : Response(response::Error{issued.error().full()});
  co_return answer;
}

asio::awaitable<Response> revoke(std::shared_ptr<session::Server> server, std::string hash) {
  auto removed = co_await server->revoke_client(hash);
  Response answer;
  if (!removed) answer = response::Error{removed.error().full()};
  else if (!*removed) answer = response::Error{"takový Klient mezi autorizovanými není"};
  else answer = response::Done{fmt::format("Klient {} odvolán", session::short_fingerprint(hash))};
  co_return answer;
}

asio::awaitable<Response> clients_of(std::shared_ptr<session::Server> server) {
  auto clients = co_await server->clients();
  Response answer = response::Clients{std::move(clients)};
  co_return answer;
}

}  // namespace

asio::awaitable<Response> run(std::shared_ptr<session::Server> server, udp::endpoint quic_address, Command command) {
  if (std::holds_alternative<command::Status>(command)) co_return co_await status_of(std::move(server));
  if (const auto* pair = std::get_if<command::Pair>(&command))
    co_return co_await pairing(std::move(server), pair->validity_s, quic_address);
  if (std::holds_alternative<command::PairingCancel>(command)) {
    // Still a success: afterwards no code is valid either way.
    if (co_await server->cancel_pairing()) co_return response::Done{"párovací kód zneplatněn"};
    co_return response::Done{"žádný párovací kód neplatí, není co zneplatnit"};
  }
  if (std::holds_alternative<command::Clients>(command)) co_return co_await clients_of(std::move(server));
  if (const auto* r = std::get_if<command::Revoke>(&command)) co_return co_await revoke(std::move(server), r->hash);
  co_return response::Done{"Server se ukončuje"};
}

// ---------------------------------------------------------------------------
// The subcommands' side.

namespace {

/// A reset or a broken pipe: the Server refused or dropped the connection.
bool refused(const boost::system::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

const char* const kNoAnswer = "Server odpověď neposlal";

/// The access file's record, read as the subcommand finds it.
Result<Access> read_access(const fs::path& state_dir) {
  auto path = access_path(state_dir);
  auto text = kernel::platform::read_file(path);
  if (!text)
    return std::move(text).error().context(
        fmt::format("Server neběží nebo běží s jiným adresářem stavu ({} chybí)", path.string()));
  auto access = parse_access(*text);
  if (!access) return std::move(access).error().context(fmt::format("{} není platný JSON", path.string()));
  return access;
}

/// One connection: token line, command line, one answer line. `connected`
/// tells whether the connection was made at all.
asio::awaitable<Result<Response>> exchange(Access access, Command command, bool& connected) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  tcp::endpoint server(asio::ip::address_v4::loopback(), access.port);
  auto [connect_error] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
  if (connect_error)
    co_return Error(connect_error.message()).context(fmt::format("Server na 127.0.0.1:{} neodpovídá", access.port));
  connected = true;

  std::vector<std::string> lines{access.token + "\n", to_json(command) + "\n"};
  for (const auto& line : lines) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (refused(ec)) co_return Error(kNoAnswer);
    if (ec) co_return Error(ec.message());
  }

  LineReader reader(socket);
  std::string answer;
  auto status = co_await reader.next(answer, kAnswerLineLimit);
  if (!status) {
    if (reader.received() == 0 && refused(reader.error())) co_return Error(kNoAnswer);
    co_return std::move(status).error();
  }
  if (*status == LineStatus::Closed) co_return Error(kNoAnswer);
  if (*status == LineStatus::TooLong)
    co_return Error("odpověď je delší než 64 MiB").context("odpověď Serveru není srozumitelná");
  auto response = parse_response(answer);
  if (!response) co_return std::move(response).error().context("odpověď Serveru není srozumitelná");
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return std::move(*response);
}

}  // namespace

/// A Server that holds the state directory but does not answer yet is in its
/// start-up (the first scan of a large tree takes a while), or ends just now.
std::optional<Error> starting(const fs::path& state_dir) {
  if (!kernel::platform::lock_held(lock_path(state_dir))) return std::nullopt;
  return Error::format("Server s adresářem stavu {} se teprve spouští (nebo právě končí); zkus to za chvíli",
                       state_dir.string());
}

asio::awaitable<Result<Response>> send(fs::path state_dir, Command command) {
  auto access = read_access(state_dir);
  if (!access) {
    if (auto busy = starting(state_dir)) co_return std::move(*busy);
    co_return std::move(access).error();
  }
  const bool stop = std::holds_alternative<command::Stop>(command);
  bool connected = false;
  // A suspended or stuck Server takes the connection into its backlog and
  // never answers: the wait is the user's, or a service manager's.
  auto [exchanged, elapsed] = co_await kernel::runtime::select(
      exchange(std::move(*access), std::move(command), connected), kernel::runtime::sleep_for(kAnswerLimit));
  // Cut short by the limit, the exchange ends too, with its socket's
  // cancellation as its error: the limit decides.
  std::optional<Result<Response>> result;
  if (exchanged && (exchanged->ok() || !elapsed)) result = std::move(*exchanged);
  if (!result) {
    // A stop request is in the Server's socket by now, read once it runs again.
    co_return Error::format("Server s adresářem stavu {} neodpověděl do {} s; je nejspíš pozastavený (Ctrl-Z, "
                            "kill -STOP) nebo zaseklý{}",
                            state_dir.string(), kAnswerLimit.count(),
                            stop ? ". Žádost o ukončení k němu ale mohla dojít: až zase poběží, ukončí se" : "");
  }
  // An access file left by a run that was killed, while a new one starts.
  if (!*result && !connected)
    if (auto busy = starting(state_dir)) co_return std::move(*busy);
  co_return std::move(*result);
}

asio::awaitable<Result<void>> wait_ended(fs::path state_dir, std::chrono::milliseconds limit,
                                         std::chrono::steady_clock::time_point since) {
  // Asked again this often: the lock has no notice of its release, and a
  // look at it costs a system call or three.
  constexpr auto kLookEvery = std::chrono::milliseconds(10);
  const auto until = since + limit;
  while (kernel::platform::lock_held(lock_path(state_dir))) {
    if (std::chrono::steady_clock::now() >= until)
      co_return Error::format("Server s adresářem stavu {} se ukončuje, ale ani po {} s neskončil",
                              state_dir.string(), std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    co_await kernel::runtime::sleep_for(kLookEvery);
  }
  co_return kernel::success();
}

}  // namespace server::control
