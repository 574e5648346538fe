/*
 * Runs the agent's host as a child process and exchanges lines of JSON with it: encode makes a
 * line of a ToAgent message, decode makes a FromAgent message or an error with a column of a line.
 * Agent::spawn_process starts the child with four coroutines, which write queued messages to
 * stdin, decode stdout into the event channel, log stderr and wait for the exit. They share one
 * HostProcess, which Agent holds only weakly, so it can go once its tasks are done. Each start
 * raises generation_, which tells the current host from earlier ones.
 */
#include "server/src/agent.hpp"

#include "kernel/src/decimal.hpp"
#include "kernel/src/json_reader.hpp"
#include "kernel/src/json_text.hpp"
#include "kernel/src/line_reader.hpp"
#include "kernel/src/platform.hpp"
#include "kernel/src/process.hpp"
#include "kernel/src/random.hpp"
#include "kernel/src/utf8.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include "kernel/src/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <limits>

namespace server::agent {

namespace asio = boost::asio;
using kernel::Error;
using kernel::Result;

// ---------------------------------------------------------------------------
// Encoding

namespace {

// Builds one JSON object in a fixed order of calls: begin, then the fields, then finish. key puts
// a comma before every name, which is right only because begin has already written the type. Names
// and the type go in unescaped and must be plain text; string values are escaped. An Interrupt for
// "c1" becomes {"type":"interrupt","conversation":"c1"}.
class LineWriter {
 public:
  LineWriter() { out_.reserve(128); }

  void begin(std::string_view type) {
    out_ += "{\"type\":\"";
    out_ += type;
    out_ += '"';
  }
  void key(std::string_view k) {
    out_ += ",\"";
    out_ += k;
    out_ += "\":";
  }
  Result<void> string_field(std::string_view k, std::string_view v) {
    key(k);
    return string(k, v);
  }
  void uint_field(std::string_view k, std::uint64_t v) {
    key(k);
    out_ += std::to_string(v);
  }
  void bool_field(std::string_view k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
  }
  // The first bad item ends the list with its bracket still open, so after an error the writer
  // must be dropped, not finished.
  Result<void> list_field(std::string_view k, const std::vector<std::string>& items) {
    key(k);
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      if (auto r = string(k, items[i]); !r) return r;
    }
    out_ += ']';
    return kernel::success();
  }
  // Only for a writer that is being given up, since the buffer is moved out. The newline ends the
  // message: the protocol has one message per line.
  std::string finish() && {
    out_ += "}\n";
    return std::move(out_);
  }

 private:
  // Checks the value before appending any of it, but the key is already in the buffer by then. The
  // field name serves only the error text.
  Result<void> string(std::string_view field, std::string_view v) {
    if (!kernel::utf8::valid(v)) return Error::format("pole \"{}\" není platné UTF-8", field);
    kernel::json_text::append_string(out_, v);
    return kernel::success();
  }

  std::string out_;
};

}  // namespace

// Each TARVO_TRY leaves with the error of a text that is not UTF-8, so no half-built line gets
// out. The last branch takes whatever the three tests before it did not: a new kind of ToAgent
// without a branch of its own would go out as a shutdown.
Result<std::string> encode(const ToAgent& message) {
  LineWriter w;
  if (auto* p = std::get_if<to_agent::Prompt>(&message)) {
    w.begin("prompt");
    TARVO_TRY(w.string_field("conversation", p->conversation));
    w.uint_field("request_id", p->request_id);
    TARVO_TRY(w.string_field("text", p->text));
    TARVO_TRY(w.list_field("attachments", p->attachments));
    w.bool_field("plan", p->plan);
    // An empty model or effort is left out altogether, so the host sees no such key rather than an
    // empty text.
    if (!p->model.empty()) TARVO_TRY(w.string_field("model", p->model));
    if (!p->effort.empty()) TARVO_TRY(w.string_field("effort", p->effort));
  } else if (auto* a = std::get_if<to_agent::Approval>(&message)) {
    w.begin("approval");
    w.uint_field("approval_id", a->approval_id);
    w.bool_field("allow", a->allow);
    w.bool_field("remember", a->remember);
  } else if (auto* i = std::get_if<to_agent::Interrupt>(&message)) {
    w.begin("interrupt");
    TARVO_TRY(w.string_field("conversation", i->conversation));
  } else {
    w.begin("shutdown");
  }
  return std::move(w).finish();
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

using Json = kernel::json_reader::Value;

/// The kind of a value in the words of an error text.
std::string_view kind_name(Json::Kind k) {
  switch (k) {
    case Json::Kind::Null: return "null";
    case Json::Kind::Bool: return "pravdivostní hodnota";
    case Json::Kind::Number: return "číslo";
    case Json::Kind::String: return "řetězec";
    case Json::Kind::Array: return "pole";
    case Json::Kind::Object: return "objekt";
  }
  return "?";
}

/// A failure at a byte offset of the line.
struct Fault {
  std::string what;
  std::size_t pos;
};

// Turns a byte offset into a column that starts at 1. In "žx" the x is at byte 2: the lead byte of
// ž adds one, its continuation byte adds none, so the column is 2. An offset past the end gives
// the column just after the last character.
Error fault_error(const Fault& f, std::string_view line) {
  // Columns count characters, not bytes, so they match what an editor shows.
  std::size_t column = 1;
  for (std::size_t i = 0; i < f.pos && i < line.size(); ++i)
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++column;
  return Error::format("{} (řádek 1, sloupec {})", f.what, column);
}

/// A container nested deeper than this is refused.
constexpr int kMaxDepth = 128;

// Takes one byte, which may be just a part of a character. Anything outside printable ASCII is
// shown as hex, for example \xc5, so that the error text itself stays valid UTF-8.
std::string printable(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7F) return fmt::format("\\x{:02x}", u);
  return std::string(1, c);
}

Fault string_fault(const kernel::json_text::StringStop& stop, std::string_view line) {
  using kernel::json_text::StringFault;
  switch (stop.fault) {
    case StringFault::Unterminated: return Fault{"neukončený řetězec", stop.at};
    case StringFault::ControlCharacter: return Fault{"řídicí znak uvnitř řetězce", stop.at};
    case StringFault::BadEscape: return Fault{"neplatná escape sekvence", stop.at};
    case StringFault::ShortHex: return Fault{"neúplná sekvence \\u", stop.digits};
    case StringFault::BadHex:
      // Fewer than four characters left after \u is a cut-off sequence, whatever they are.
      if (stop.digits + 4 > line.size()) return Fault{"neúplná sekvence \\u", stop.digits};
      return Fault{"neplatná sekvence \\u", stop.at};
    case StringFault::LoneLowSurrogate: return Fault{"osamocená druhá polovina náhradního páru", stop.at};
    case StringFault::MissingLowSurrogate: return Fault{"osamocená první polovina náhradního páru", stop.at};
    case StringFault::BadLowSurrogate: return Fault{"neplatná druhá polovina náhradního páru", stop.at};
    case StringFault::BadUtf8: return Fault{"neplatné UTF-8", stop.at};
  }
  return Fault{"neplatný řetězec", stop.at};
}

/// Why the line is no JSON text, in this protocol's words.
Fault reading_fault(const kernel::json_reader::Stop& stop, std::string_view line) {
  using F = kernel::json_reader::Fault;
  switch (stop.fault) {
    case F::TrailingCharacters: return {"za hodnotou následují další znaky", stop.at};
    case F::ExpectedValue:
      // The end of the line has to be ruled out first, because the next case reads the character
      // at stop.at.
      if (stop.at >= line.size()) return {"neočekávaný konec řádku, očekávána hodnota", stop.at};
      return {fmt::format("neočekávaný znak '{}', očekávána hodnota", printable(line[stop.at])), stop.at};
    // A bad literal is reported where it starts, not at the character where the reader gave up.
    case F::BadLiteral: return {"neplatný literál, očekávána hodnota", stop.start};
    case F::NumberNoDigit: return {"neplatné číslo", stop.at};
    case F::NumberLeadingZero: return {"číslo nesmí začínat nulou", stop.at};
    case F::NumberNoFraction: return {"neplatné číslo, za tečkou chybí číslice", stop.at};
    case F::NumberNoExponent: return {"neplatné číslo, v exponentu chybí číslice", stop.at};
    case F::NumberOutOfRange: break;  // not asked for
    case F::String: return string_fault(stop.string, line);
    case F::TooDeep: return {"příliš hluboké zanoření", stop.at};
    case F::UnterminatedArray: return {"neukončené pole", stop.at};
    case F::ArraySeparator: return {"očekávána čárka nebo ]", stop.at};
    case F::ExpectedKey: return {"očekáván klíč v uvozovkách", stop.at};
    case F::ExpectedColon: return {"očekávána dvojtečka", stop.at};
    case F::UnterminatedObject: return {"neukončený objekt", stop.at};
    case F::ObjectSeparator: return {"očekávána čárka nebo }", stop.at};
  }
  return {"neplatný JSON", stop.at};
}

// The integer types differ only in the range that read_field allows them.
enum class FieldType { String, U16, U32, I32, U64, Bool };

// When a field is missing, required makes that a fault; otherwise its Field keeps the defaults and
// build sees an empty text, 0 or false.
struct FieldSpec {
  std::string_view name;
  FieldType type;
  bool required;
};

/// A decoded field value; absent fields hold their default.
struct Field {
  std::string s;
  // integer_in fills both integers; build reads i for the signed type and u for the unsigned ones.
  std::int64_t i = 0;
  std::uint64_t u = 0;
  bool b = false;
};

using Fields = std::vector<Field>;

// The order of fields ties three things together: the items of the array form, the slots of
// Fields, and the indexes that build uses. Moving or inserting a field means changing the indexes
// in build too. As build is a plain function pointer, its lambdas cannot capture anything.
struct MessageSpec {
  std::string_view name;
  std::vector<FieldSpec> fields;  ///< in declared order (the array form relies on it)
  FromAgent (*build)(Fields&);
};

const std::vector<MessageSpec>& specs() {
  using T = FieldType;
  // Built once, on the first call, and not changed afterwards, so the pointers that find_spec
  // hands out stay valid.
  static const std::vector<MessageSpec> all = {
      {"ready", {{"version", T::String, true}},
       [](Fields& f) -> FromAgent { return from_agent::Ready{std::move(f[0].s)}; }},
      {"unavailable", {{"reason", T::String, true}},
       [](Fields& f) -> FromAgent { return from_agent::Unavailable{std::move(f[0].s)}; }},
      {"text", {{"conversation", T::String, true}, {"text", T::String, true}},
       [](Fields& f) -> FromAgent { return from_agent::Text{std::move(f[0].s), std::move(f[1].s)}; }},
      {"tool_start",
       {{"conversation", T::String, true}, {"name", T::String, true}, {"detail", T::String, false}},
       [](Fields& f) -> FromAgent {
         return from_agent::ToolStart{std::move(f[0].s), std::move(f[1].s), std::move(f[2].s)};
       }},
      {"tool_end",
       {{"conversation", T::String, true}, {"exit_code", T::I32, true}, {"output", T::String, false}},
       [](Fields& f) -> FromAgent {
         // The cast loses nothing: read_field has already held the value to the range of I32.
         return from_agent::ToolEnd{std::move(f[0].s), static_cast<std::int32_t>(f[1].i),
                                    std::move(f[2].s)};
       }},
      {"approval_request",
       {{"conversation", T::String, true},
        {"approval_id", T::U32, true},
        {"description", T::String, true},
        {"expires_in_s", T::U64, false}},
       [](Fields& f) -> FromAgent {
         // expires_in_s may be missing, and then f[3].u is 0.
         return from_agent::ApprovalRequest{std::move(f[0].s), static_cast<std::uint32_t>(f[1].u),
                                            std::move(f[2].s), f[3].u};
       }},
      {"turn_end", {{"conversation", T::String, true}, {"summary", T::String, false}},
       [](Fields& f) -> FromAgent { return from_agent::TurnEnd{std::move(f[0].s), std::move(f[1].s)}; }},
      {"interrupted", {{"conversation", T::String, true}},
       [](Fields& f) -> FromAgent { return from_agent::Interrupted{std::move(f[0].s)}; }},
      {"error",
       {{"conversation", T::String, false}, {"code", T::U32, true}, {"description", T::String, true}},
       [](Fields& f) -> FromAgent {
         return from_agent::Error{std::move(f[0].s), static_cast<std::uint32_t>(f[1].u),
                                  std::move(f[2].s)};
       }},
      {"port",
       {{"conversation", T::String, true}, {"port", T::U16, true}, {"opened", T::Bool, true}},
       [](Fields& f) -> FromAgent {
         // The port fits in 16 bits because read_field refused anything above 65535.
         return from_agent::Port{std::move(f[0].s), static_cast<std::uint16_t>(f[1].u), f[2].b};
       }},
      {"own_turn", {{"conversation", T::String, true}, {"ended", T::Bool, true}},
       [](Fields& f) -> FromAgent { return from_agent::OwnTurn{std::move(f[0].s), f[1].b}; }},
  };
  return all;
}

// Both forms of a message come through here, so an unknown type gets the same answer in each. The
// names must match exactly, and the list of known ones is put together only for the error.
std::variant<const MessageSpec*, Fault> find_spec(const Json& tag) {
  if (tag.kind != Json::Kind::String)
    return Fault{fmt::format("typ zprávy musí být řetězec, ne {}", kind_name(tag.kind)), tag.pos};
  for (auto& spec : specs())
    if (spec.name == tag.text) return &spec;
  std::string known;
  for (auto& spec : specs()) {
    if (!known.empty()) known += ", ";
    known += spec.name;
  }
  return Fault{fmt::format("neznámý typ zprávy \"{}\", známé typy: {}", tag.text, known), tag.pos};
}

/// Parses a decimal integer text into [lo, hi]; false when it does not fit.
bool integer_in(const std::string& text, std::int64_t lo, std::uint64_t hi, Field& out) {
  // The sign decides which parser is used, because no single 64-bit type holds both the negative
  // numbers and the upper half of U64.
  bool negative = !text.empty() && text[0] == '-';
  if (negative) {
    auto v = kernel::decimal::parse<std::int64_t>(text);
    // Only lo needs a test, as a negative number is below every hi. For the unsigned types lo is
    // 0, so -1 fails here.
    if (!v || *v < lo) return false;
    out.i = *v;
    out.u = 0;
    return true;
  }
  auto v = kernel::decimal::parse<std::uint64_t>(text);
  if (!v || *v > hi) return false;
  out.u = *v;
  // Above the largest int64 this wraps to a negative number. That does no harm for U64, whose
  // value is taken from u; for the signed type hi has kept the number small enough.
  out.i = static_cast<std::int64_t>(*v);
  return true;
}

// Returns nothing on success. A JSON null has a kind of its own and matches no type, so a null is
// a fault even for an optional field: such a field has to be left out instead.
std::optional<Fault> read_field(const FieldSpec& spec, const Json& v, Field& out) {
  auto wrong = [&](std::string_view expected) {
    return Fault{fmt::format("pole \"{}\": očekáváno {}, nalezeno {}", spec.name, expected,
                             kind_name(v.kind)),
                 v.pos};
  };
  switch (spec.type) {
    case FieldType::String:
      if (v.kind != Json::Kind::String) return wrong("řetězec");
      out.s = v.text;
      return std::nullopt;
    case FieldType::Bool:
      if (v.kind != Json::Kind::Bool) return wrong("true nebo false");
      out.b = v.boolean;
      return std::nullopt;
    default:
      break;
  }
  // For the unsigned types lo stays 0 and only hi is set.
  std::int64_t lo = 0;
  std::uint64_t hi = 0;
  switch (spec.type) {
    case FieldType::U16: hi = 65535; break;
    case FieldType::U32: hi = 4294967295u; break;
    case FieldType::I32:
      lo = -2147483648LL;
      hi = 2147483647;
      break;
    default: hi = std::numeric_limits<std::uint64_t>::max(); break;
  }
  std::string range = fmt::format("celé číslo od {} do {}", lo, hi);
  if (v.kind != Json::Kind::Number) return wrong(range);
  // A number of the right kind but the wrong value is quoted as it was written: 70000 for a port
  // is reported against the range 0 to 65535, where wrong would say only that a number was found.
  if (!v.integral || !integer_in(v.text, lo, hi, out))
    return Fault{fmt::format("pole \"{}\": očekáváno {}, nalezeno {}", spec.name, range, v.text),
                 v.pos};
  return std::nullopt;
}

// Works in two passes, since "type" may stand anywhere among the keys and the fields cannot be
// read before the type is known. keys[i] and items[i] belong together throughout.
std::variant<FromAgent, Fault> decode_object(const Json& root) {
  const Json* tag = nullptr;
  for (std::size_t i = 0; i < root.keys.size(); ++i) {
    if (root.keys[i].name != "type") continue;
    if (tag) return Fault{"klíč \"type\" je uveden dvakrát", root.keys[i].pos};
    // Points into root, which outlives this call's use of it. The loop goes on so that a second
    // "type" is noticed.
    tag = &root.items[i];
  }
  if (!tag) return Fault{"chybí klíč \"type\"", root.pos};
  auto found = find_spec(*tag);
  if (auto* f = std::get_if<Fault>(&found)) return *f;
  const MessageSpec& spec = *std::get<const MessageSpec*>(found);

  Fields fields(spec.fields.size());
  std::vector<bool> seen(spec.fields.size(), false);
  for (std::size_t i = 0; i < root.keys.size(); ++i) {
    const Json::Key& key = root.keys[i];
    // A key that matches no field is passed over without a fault, which is also how "type" itself
    // gets through this pass.
    for (std::size_t k = 0; k < spec.fields.size(); ++k) {
      if (spec.fields[k].name != key.name) continue;
      // A repeated field is a fault rather than the last one winning, so the meaning of a line
      // does not hang on the order of its keys.
      if (seen[k]) return Fault{fmt::format("pole \"{}\" je uvedeno dvakrát", key.name), key.pos};
      seen[k] = true;
      if (auto f = read_field(spec.fields[k], root.items[i], fields[k])) return *f;
    }
  }
  // Missing fields can be told only after all the keys have been seen; the fault points at the
  // object, as there is no better place for it.
  for (std::size_t k = 0; k < spec.fields.size(); ++k)
    if (!seen[k] && spec.fields[k].required)
      return Fault{fmt::format("chybí pole \"{}\" zprávy {}", spec.fields[k].name, spec.name),
                   root.pos};
  return spec.build(fields);
}

/// The array form: the message name, then its fields in declared order.
std::variant<FromAgent, Fault> decode_array(const Json& root) {
  if (root.items.empty()) return Fault{"prázdné pole, chybí typ zprávy", root.pos};
  auto found = find_spec(root.items[0]);
  if (auto* f = std::get_if<Fault>(&found)) return *f;
  const MessageSpec& spec = *std::get<const MessageSpec*>(found);
  // The first item is the name. ["tool_end","c1",0] gives 2 of the 3 fields, and the missing
  // output is optional, so it decodes with an empty text.
  std::size_t given = root.items.size() - 1;
  // Surplus items are refused, unlike unknown keys in the object form, since without a name
  // nothing tells what they are. The fault points at the first one too many.
  if (given > spec.fields.size())
    return Fault{fmt::format("zpráva {} má nejvýš {} polí, pole jich nese {}", spec.name,
                             spec.fields.size(), given),
                 root.items[spec.fields.size() + 1].pos};
  Fields fields(spec.fields.size());
  for (std::size_t k = 0; k < spec.fields.size(); ++k) {
    if (k < given) {
      if (auto f = read_field(spec.fields[k], root.items[k + 1], fields[k])) return *f;
    } else if (spec.fields[k].required) {
      return Fault{fmt::format("chybí pole \"{}\" zprávy {}", spec.fields[k].name, spec.name),
                   root.pos};
    }
  }
  return spec.build(fields);
}

}  // namespace

// output_reader uses this to pass over empty lines, which decode would report as an error.
bool is_blank(std::string_view line) { return kernel::utf8::trim(line).empty(); }

// Every failure, be it of the JSON text or of the message in it, ends up in fault_error, so all
// errors carry a column of this same line. The line must be the one the offsets were taken from,
// untrimmed.
Result<FromAgent> decode(std::string_view line) {
  auto doc = kernel::json_reader::read(line, {.max_depth = kMaxDepth});
  if (auto* stop = std::get_if<kernel::json_reader::Stop>(&doc))
    return fault_error(reading_fault(*stop, line), line);
  const Json& root = std::get<Json>(doc);
  std::variant<FromAgent, Fault> out;
  if (root.kind == Json::Kind::Object)
    out = decode_object(root);
  else if (root.kind == Json::Kind::Array)
    out = decode_array(root);
  else
    return fault_error(
        Fault{fmt::format("zpráva musí být objekt, ne {}", kind_name(root.kind)), root.pos}, line);
  if (auto* f = std::get_if<Fault>(&out)) return fault_error(*f, line);
  return std::get<FromAgent>(std::move(out));
}

// A text for people, not the protocol's JSON. The {:?} format quotes and escapes strings, so a
// line break inside a text does not break the output into lines. OwnTurn is handled by the last
// else, so a new kind of message needs a branch before it.
std::string describe(const FromAgent& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, from_agent::Ready>)
          return fmt::format("Ready {{ version: {:?} }}", m.version);
        else if constexpr (std::is_same_v<M, from_agent::Unavailable>)
          return fmt::format("Unavailable {{ reason: {:?} }}", m.reason);
        else if constexpr (std::is_same_v<M, from_agent::Text>)
          return fmt::format("Text {{ conversation: {:?}, text: {:?} }}", m.conversation, m.text);
        else if constexpr (std::is_same_v<M, from_agent::ToolStart>)
          return fmt::format("ToolStart {{ conversation: {:?}, name: {:?}, detail: {:?} }}",
                             m.conversation, m.name, m.detail);
        else if constexpr (std::is_same_v<M, from_agent::ToolEnd>)
          return fmt::format("ToolEnd {{ conversation: {:?}, exit_code: {}, output: {:?} }}",
                             m.conversation, m.exit_code, m.output);
        else if constexpr (std::is_same_v<M, from_agent::ApprovalRequest>)
          return fmt::format(
              "ApprovalRequest {{ conversation: {:?}, approval_id: {}, description: {:?}, "
              "expires_in_s: {} }}",
              m.conversation, m.approval_id, m.description, m.expires_in_s);
        else if constexpr (std::is_same_v<M, from_agent::TurnEnd>)
          return fmt::format("TurnEnd {{ conversation: {:?}, summary: {:?} }}", m.conversation,
                             m.summary);
        else if constexpr (std::is_same_v<M, from_agent::Interrupted>)
          return fmt::format("Interrupted {{ conversation: {:?} }}", m.conversation);
        else if constexpr (std::is_same_v<M, from_agent::Error>)
          return fmt::format("Error {{ conversation: {:?}, code: {}, description: {:?} }}",
                             m.conversation, m.code, m.description);
        else if constexpr (std::is_same_v<M, from_agent::Port>)
          return fmt::format("Port {{ conversation: {:?}, port: {}, opened: {} }}", m.conversation,
                             m.port, m.opened);
        else
          return fmt::format("OwnTurn {{ conversation: {:?}, ended: {} }}", m.conversation, m.ended);
      },
      static_cast<const FromAgent::variant&>(message));
}

// ---------------------------------------------------------------------------
// The host process

namespace {

using HostLines = kernel::line_reader::LineReader<asio::posix::stream_descriptor>;

/// The host's next line into `line`; false at the end of its output. A line
/// that is not UTF-8 is a read error.
asio::awaitable<Result<bool>> next_line(HostLines& reader, std::string& line) {
  // There are three outcomes: a read error leaves here at once, false means the output ended, and
  // true means line holds a checked text. Both readers stop on the first two.
  TARVO_AWAIT_TRY(status, reader.next(line));
  if (status == kernel::line_reader::Status::Closed) co_return false;
  if (!kernel::utf8::valid(line)) co_return Error("řádek není platné UTF-8");
  co_return true;
}

/// The system's reason alone: the spawn error starts with the program name,
/// which the context text names already.
Error without_program_prefix(Error e, const std::string& program) {
  // With the program "node", "node: Permission denied" becomes "Permission denied". An error
  // without that prefix goes back unchanged.
  std::string text = e.full();
  std::string prefix = program + ": ";
  if (text.starts_with(prefix)) return Error(text.substr(prefix.size()));
  return e;
}

/// Why `command` cannot start the host when it names a `node` script that is
/// not there: node would end with a stack trace at once, and again at each
/// restart. Nothing when the script is there or the command is no such one.
std::optional<std::string> missing_host_script(const std::vector<std::string>& command,
                                               const std::filesystem::path& working_dir) {
  if (command.size() < 2) return std::nullopt;
  // Only the last part of the path counts, so /usr/bin/node is treated like node.
  const std::string program = std::filesystem::path(command[0]).filename().string();
  if (program != "node" && program != "nodejs") return std::nullopt;
  // After an option the script may stand anywhere, or there may be none, so such a command is not
  // judged here.
  if (command[1].empty() || command[1].starts_with("-")) return std::nullopt;
  std::filesystem::path script = command[1];
  // The host will run in working_dir, so a relative script has to be looked for there and not in
  // the Server's own directory.
  if (script.is_relative() && !working_dir.empty()) script = working_dir / script;
  std::error_code ec;
  if (std::filesystem::exists(script, ec) || ec) return std::nullopt;  // node says what else is wrong
  return fmt::format("hostitel Agenta {} neexistuje; patří vedle programu tarvo (do agent-host/ při sestavení, "
                     "do lib/tarvo/agent-host/ při `cmake --install`), jinak zadej jeho příkaz přes --agent",
                     script.string());
}

}  // namespace

// What the tasks of one host share. Each coroutine holds a shared_ptr to it while Agent keeps a
// weak_ptr, so the child and its pipes live as long as some task, or a HostEnd, still needs them,
// and an expired entry in hosts_ means that all of those are done.
struct HostProcess {
  std::unique_ptr<kernel::process::Child> child;
  std::uint64_t generation = 0;
  /// Set once the process has exited (by its exit waiter).
  std::atomic<bool> exited{false};
  /// Changes when it has exited, for the output reader's wait.
  kernel::runtime::WatchSender<bool> exit_tx;
  // Waiters copy this receiver and wait on their copy, so several can wait for the same exit.
  kernel::runtime::WatchReceiver<bool> exit_rx;
  /// The input writer and the two readers, which the handle's end aborts.
  std::vector<kernel::runtime::Task> io_tasks;
};

namespace {

// Ends in one of three ways: the channel closes, a write fails, or a Shutdown has been written. In
// each case the receiver goes first and stdin is closed after it, so Agent::send starts to fail
// before the host sees the end of its input.
asio::awaitable<void> input_writer(std::shared_ptr<HostProcess> host, HostReceiver from_server) {
  {
    // Leaving this scope drops the receiver, so later sends are refused.
    HostReceiver queue = std::move(from_server);
    auto& pipe = host->child->stdin_pipe();
    while (true) {
      std::optional<ToAgent> message = co_await queue.recv();
      if (!message) break;
      auto line = encode(*message);
      if (!line.ok()) {
        kernel::log::error("server::agent", "agent: zprávu nelze zakódovat: {:#}", line.error());
        // One message that cannot be encoded is lost with a log entry; nothing of it has been
        // written, so the stream stays whole for the next one.
        continue;
      }
      boost::system::error_code ec;
      std::size_t n = co_await asio::async_write(pipe, asio::buffer(*line),
                                                 asio::redirect_error(asio::use_awaitable, ec));
      // A pipe write goes straight to the kernel: there is nothing to flush.
      if (ec || n != line->size()) break;
      // Nothing may follow a shutdown: messages still queued behind it are dropped with the
      // receiver.
      if (std::holds_alternative<to_agent::Shutdown>(*message)) break;
    }
  }
  host->child->close_stdin();
}

// Passes the host's messages on in their order and finishes with an Unavailable of its own that
// carries kHostEnded, unless the event channel is closed. That last event comes after everything
// the host said.
asio::awaitable<void> output_reader(std::shared_ptr<HostProcess> host, EventSender events) {
  HostLines reader(host->child->stdout_pipe());
  std::string text;
  while (true) {
    auto line = co_await next_line(reader, text);
    if (!line.ok() || !*line) break;
    if (is_blank(text)) continue;
    auto message = decode(text);
    if (!message.ok()) {
      kernel::log::warn("server::agent", "agent: nesrozumitelný řádek ({}): {}", message.error().full(), text);
      // A line that cannot be understood costs only itself, while a read error or text that is not
      // UTF-8 ends the loop above.
      continue;
    }
    // The line from the host carries no generation, so it is put in here; with it the receiver can
    // tell news of an earlier host from news of the current one.
    if (auto* gone = std::get_if<from_agent::Unavailable>(&*message)) gone->host = host->generation;
    // Waits while the agent loop is 256 messages behind: back-pressure, nothing dropped.
    auto sent = co_await events.send(std::move(*message));
    if (!sent.ok()) break;
  }
  // Nobody reads this pipe any more: a host that goes on writing gets an error
  // instead of blocking for ever on a full pipe.
  boost::system::error_code ignored;
  host->child->stdout_pipe().close(ignored);
  // With no receiver left there is nobody to tell, so the wait for the exit is pointless.
  if (events.is_closed()) co_return;
  // The output usually ends with the process: give the exit a moment to be
  // seen, so the agent loop can tell a host that is gone from one that only
  // closed its output.
  if (!host->exited) {
    // The result of the wait does not matter: the event goes out either way, after five seconds at
    // the latest.
    auto rx = host->exit_rx;
    (void)co_await kernel::runtime::with_timeout(rx.changed(), std::chrono::seconds(5));
  }
  // Built before the co_await: g++ 12 mishandles aggregate temporaries inside one.
  FromAgent ended = from_agent::Unavailable{std::string(kHostEnded), host->generation};
  auto sent = co_await events.send(std::move(ended));
  (void)sent;
}

// The host's stderr has to be read all the time, even if only for the log: a full pipe would block
// the host in the middle of a write.
asio::awaitable<void> error_reader(std::shared_ptr<HostProcess> host) {
  HostLines reader(host->child->stderr_pipe());
  std::string text;
  while (true) {
    auto line = co_await next_line(reader, text);
    if (!line.ok() || !*line) break;
    kernel::log::info("server::agent", "agent: {}", text);
  }
  boost::system::error_code ignored;
  // As with stdout, a host that goes on writing now gets an error instead of blocking.
  host->child->stderr_pipe().close(ignored);
}

asio::awaitable<void> exit_waiter(std::shared_ptr<HostProcess> host) {
  // Marks the exit in a destructor so that it happens on every way out, a rethrown cancellation
  // included; otherwise waiters would sit out their whole time limit. exited is set before the
  // signal is sent, so whoever is woken by it already reads true.
  struct MarkExited {
    HostProcess& host;
    ~MarkExited() {
      host.exited = true;
      host.exit_tx.send(true);
    }
  } mark{*host};
  try {
    int status = co_await host->child->wait();
    if (status == 0)
      kernel::log::info("server::agent", "agent: hostitel skončil");
    else
      kernel::log::warn("server::agent", "agent: hostitel skončil se stavem {}", status);
  } catch (const boost::system::system_error& e) {
    // A cancelled wait is no failure of the host: it goes on to the caller without a log entry.
    if (e.code() == asio::error::operation_aborted) throw;
    kernel::log::error("server::agent", "agent: čekání na hostitele selhalo: {}", e.what());
  } catch (const std::exception& e) {
    kernel::log::error("server::agent", "agent: čekání na hostitele selhalo: {}", e.what());
  }
}

}  // namespace

Agent::Agent(asio::any_io_executor executor, std::vector<std::string> command,
             std::filesystem::path working_dir, bool no_approvals, EventSender events)
    : executor_(std::move(executor)),
      command_(std::move(command)),
      working_dir_(std::move(working_dir)),
      events_(std::move(events)),
      no_approvals_(no_approvals) {
  // The mark that every host of this Agent gets in its environment. Process id and two random
  // values, padded to eight hex digits, keep it apart from other runs: 4711, 42 and 255 give
  // 4711-0000002a000000ff.
  run_mark_ = fmt::format("{}-{:08x}{:08x}", ::getpid(), kernel::random::seed(), kernel::random::seed());
}

Agent::~Agent() { end_all(); }

void Agent::end_all() {
  // Linux leaves a child running when its parent lets go: kill it; the exit
  // waiter then reaps it. The pipe tasks are aborted rather than left waiting
  // (a reader could be stuck on a full queue nobody reads any more).
  for (auto& weak : hosts_) {
    // An entry that cannot be locked belongs to a host whose tasks have all ended, so nothing is
    // left to stop there.
    if (auto host = weak.lock()) {
      host->child->kill();
      for (auto& task : host->io_tasks) task.abort();
    }
  }
  // Claude Code and its tools do not die with a killed host, and tools leave
  // the process tree: they are found by the mark every one of them inherits.
  if (generation_ > 0) {
    // Comes after the hosts themselves have been killed, so that none is left to start further
    // tools. No waiting time is passed here, unlike in start and restart, where a new host follows
    // at once.
    int killed = kernel::platform::kill_marked(std::string(kRunMark), run_mark_);
    if (killed > 0) kernel::log::info("server::agent", "agent: ukončeno {} zbylých procesů Agenta", killed);
  }
}

// The answer is read from exited and not from the result of the wait, so an exit right at the
// limit still counts. Without a host there is nothing to wait for and the answer is true.
asio::awaitable<bool> HostEnd::wait(std::chrono::milliseconds limit) const {
  if (!host_ || host_->exited) co_return true;
  auto rx = host_->exit_rx;
  (void)co_await kernel::runtime::with_timeout(rx.changed(), limit);
  co_return host_->exited.load();
}

HostEnd Agent::host_end() const {
  // Searches from the newest entry back, as hosts are appended in the order of their start. Only
  // the current generation will do; if its tasks are all done, the empty HostEnd says at once that
  // it has ended.
  for (auto it = hosts_.rbegin(); it != hosts_.rend(); ++it)
    if (auto host = it->lock(); host && host->generation == generation_) return HostEnd(std::move(host));
  return HostEnd();
}

// Returns an Agent even when the host cannot be started: the reason is then kept in unavailable_
// and to_host_ stays empty, so send fails until a restart succeeds.
Started Agent::start(asio::any_io_executor executor, std::vector<std::string> command,
                     std::filesystem::path working_dir, bool no_approvals,
                     std::filesystem::path state_dir) {
  // The sender is kept twice, by the Agent for later restarts and by the reader of the first host.
  auto [sender, receiver] = kernel::runtime::bounded_channel<FromAgent>(kEventQueueCapacity);
  std::unique_ptr<Agent> agent(new Agent(executor, std::move(command), std::move(working_dir),
                                         no_approvals, sender));
  agent->state_dir_ = std::move(state_dir);
  if (!agent->state_dir_.empty()) {
    std::error_code ec;
    auto absolute = std::filesystem::weakly_canonical(std::filesystem::absolute(agent->state_dir_, ec), ec);
    // Made from the state directory and not from the run, so it is the same after a restart of the
    // Server and finds what an earlier run left. The canonical path gives one mark for different
    // spellings of the same directory; if it cannot be worked out, the path is used as given.
    agent->state_mark_ = (ec ? agent->state_dir_ : absolute).string();
    // A Server killed outright (or a host that ignored its end) leaves Claude
    // Code and its tools running on our sessions: never two on one session.
    int killed = kernel::platform::kill_marked(std::string(kStateMark), agent->state_mark_, kLeftoverWait);
    if (killed > 0)
      kernel::log::info("server::agent", "agent: ukončeno {} procesů Agenta z minulého běhu", killed);
  }
  // Must come after the leftovers are killed: the new host carries the same state mark and would
  // be taken for one of them.
  auto spawned = agent->spawn_process(std::move(sender));
  if (spawned.ok()) {
    agent->to_host_ = std::move(*spawned);
  } else {
    std::string text = spawned.error().full();
    kernel::log::warn("server::agent", "agent: hostitele nelze spustit: {}", text);
    agent->unavailable_ = std::move(text);
  }
  return Started{std::move(agent), std::move(receiver)};
}

// Starts one host and returns the sending end of its input channel. Until the child and its three
// pipes have been checked, generation_ and hosts_ stay untouched, so a failed start leaves no
// trace in them.
Result<HostSender> Agent::spawn_process(EventSender events) {
  if (command_.empty()) return Error("prázdný příkaz pro hostitele Agenta");
  if (auto missing = missing_host_script(command_, working_dir_))
    return Error(*missing).context(fmt::format("spuštění hostitele Agenta ({})", command_.front()));
  // A host that dies while we write must give us an error, not end the Server.
  kernel::platform::ignore_sigpipe();

  kernel::platform::SpawnOptions options;
  options.program = command_.front();
  // Skipping the first element is possible only because an empty command was refused above.
  options.args.assign(command_.begin() + 1, command_.end());
  if (!working_dir_.empty()) options.cwd = working_dir_;
  // Set in both cases, so the host gets this Agent's choice as "0" or "1" and not a value that the
  // Server happened to inherit.
  options.env_set.emplace("TARVO_NO_APPROVALS", no_approvals_ ? "1" : "0");
  if (!state_dir_.empty()) options.env_set.emplace("TARVO_STATE_DIR", state_dir_.string());
  options.env_set.emplace(std::string(kRunMark), run_mark_);
  if (!state_mark_.empty()) options.env_set.emplace(std::string(kStateMark), state_mark_);
  // The host and every tool the agent runs could print their environment into
  // the log or the conversation: the Service secret stays with the Server.
  options.env_remove.push_back("TARVO_SERVICE_SECRET");
  // Even a Server killed outright leaves no host behind; the host is asked
  // to go (SIGTERM), so that it ends Claude Code and the tools first.
  options.die_with_parent = true;
  options.terminate_with_parent = true;

  auto child = kernel::process::Child::start(executor_, options);
  if (!child.ok())
    return without_program_prefix(std::move(child).error(), command_.front())
        .context(fmt::format("spuštění hostitele Agenta ({})", command_.front()));
  auto host = std::make_shared<HostProcess>();
  host->child = std::move(*child);
  {
    auto [tx, rx] = kernel::runtime::watch(false);
    host->exit_tx = std::move(tx);
    host->exit_rx = std::move(rx);
  }
  if (!host->child->stdin_pipe().is_open()) return Error("stdin hostitele");
  if (!host->child->stdout_pipe().is_open()) return Error("stdout hostitele");
  if (!host->child->stderr_pipe().is_open()) return Error("stderr hostitele");

  // Unbounded, so that Agent::send, which is no coroutine, can queue a message without waiting for
  // the host.
  auto [to_host, from_server] = kernel::runtime::unbounded_channel<ToAgent>();
  // Entries of hosts that are gone are dropped at each start, so restarts do not let the list
  // grow.
  std::erase_if(hosts_, [](const std::weak_ptr<HostProcess>& h) { return h.expired(); });
  // Has to be set before the tasks start, because output_reader copies it into its events.
  host->generation = ++generation_;
  hosts_.push_back(host);

  // Each task touches its own part of the child only (one pipe, or the exit).
  using kernel::runtime::spawn;
  host->io_tasks.push_back(spawn(executor_, input_writer(host, std::move(from_server))));
  host->io_tasks.push_back(spawn(executor_, output_reader(host, std::move(events))));
  host->io_tasks.push_back(spawn(executor_, error_reader(host)));
  // Left out of io_tasks on purpose: end_all aborts those, but this one has to go on until the
  // killed child is reaped and marked as exited.
  spawn(executor_, exit_waiter(host));
  return std::move(to_host);
}

// Success means that the message is queued, not that the host has read it. Once input_writer has
// dropped its receiver, every call fails.
Result<void> Agent::send(ToAgent message) {
  if (!to_host_) return Error("hostitel Agenta neběží");
  auto sent = to_host_->send(std::move(message));
  if (!sent.ok()) return sent.error().context("hostitel Agenta neodpovídá");
  return kernel::success();
}

bool Agent::restart() {
  // restarts_ goes up before the attempt, so a failed start uses one up as well. With 0, 1 and 2
  // the call goes ahead; at 3 it gives up and changes nothing.
  if (restarts_ >= 3) {
    kernel::log::warn("server::agent", "agent: hostitel padá opakovaně, vzdávám to");
    return false;
  }
  ++restarts_;
  // What the host that went left running (Claude Code on a session the new
  // host resumes, its tools) ends first: never two Claude Codes on one session.
  int killed = kernel::platform::kill_marked(std::string(kRunMark), run_mark_, kLeftoverWait);
  if (killed > 0) kernel::log::info("server::agent", "agent: ukončeno {} zbylých procesů Agenta", killed);
  // Old and new host share one run mark, so the kill above cannot be moved behind this line
  // without hitting the new host. The Agent's own sender is copied, so that it remains for the
  // next restart.
  auto spawned = spawn_process(events_);
  if (!spawned.ok()) {
    std::string text = spawned.error().full();
    kernel::log::warn("server::agent", "agent: znovuspuštění selhalo: {}", text);
    // The old sender leads to the host that went; without it send reports that no host is running,
    // and is_alive is false.
    to_host_.reset();
    unavailable_ = std::move(text);
    return false;
  }
  kernel::log::info("server::agent", "agent: hostitel spuštěn znovu (pokus {})", restarts_);
  to_host_ = std::move(*spawned);
  return true;
}

// Tells whether messages are still accepted, not whether the process runs: a host that has exited
// counts as alive until input_writer notices on a write. host_exited answers for the process.
bool Agent::is_alive() const { return to_host_ && !to_host_->is_closed(); }

bool Agent::host_exited() const {
  for (auto it = hosts_.rbegin(); it != hosts_.rend(); ++it) {
    auto host = it->lock();
    if (!host) continue;
    if (host->generation == generation_) return host->exited.load();
    // The newest entry still held belongs to an earlier start, so the current host's tasks are all
    // done and looking further back is of no use.
    break;
  }
  // Never started, or the newest one's tasks have all ended with it.
  return true;
}

// The process id of the newest host that still has something holding it, whatever its generation,
// so it may belong to a process that has already exited. It is -1 when there is none.
int Agent::host_pid() const {
  for (auto it = hosts_.rbegin(); it != hosts_.rend(); ++it)
    if (auto host = it->lock()) return host->child->pid();
  return -1;
}

}  // namespace server::agent
