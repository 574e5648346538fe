/*
 * Turns the typed messages of the channel into frames and back, and prints them for logs. Each
 * message class wraps a variant: to_frame() lets the matching encode() fill a map with integer
 * keys, and from_body() reads such a map and picks the variant by the frame's kind. Records inside
 * messages are arrays in which the position gives the meaning. Encoder, decoder and name table of
 * a family are separate lists that must agree on keys, kinds and order. Document chunks can also
 * be framed around data already in a buffer, and the pairing code carries a map as text.
 */
#include "kernel/src/messages.hpp"

#include "kernel/src/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <type_traits>

namespace kernel::messages {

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

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Ports are compared with this before they are cast to 16 bits; without that, 65537 would turn
// into port 1.
constexpr std::uint64_t kU16Max = std::numeric_limits<std::uint16_t>::max();
// What a record decoder reports for an integer outside its field's width.
constexpr const char* kConversionError = "out of range integral type conversion attempted";

using detail::Overloaded;

// --- building values -------------------------------------------------------

Value uint(std::uint64_t x) { return Value::uint(x); }
Value text(const std::string& s) { return Value::text(s); }
Value bytes(std::span<const std::uint8_t> b) { return Value::bytes(b); }
/// Flags of the Control family and Prompt's plan flag.
Value int_bool(bool b) { return Value::uint(b ? 1 : 0); }
// Written as a CBOR boolean, not as the 1 or 0 of int_bool. The two do not mix when read:
// bool_flag_at takes an integer for false, and int_flag_at takes a boolean for false. A field must
// therefore keep the same form on both sides.
Value boolean(bool b) { return Value::boolean(b); }
Value texts(const std::vector<std::string>& list) {
  cbor::Array a;
  a.reserve(list.size());
  for (const auto& s : list) a.push_back(Value::text(s));
  return Value::array(std::move(a));
}
// Works for a record type with a to_value() method and keeps the order of the list. The result is
// one nested array per record inside an outer array, which is what strict_list and lenient_list
// take apart again.
template <class T>
Value records(const std::vector<T>& list) {
  cbor::Array a;
  a.reserve(list.size());
  for (const auto& r : list) a.push_back(r.to_value());
  return Value::array(std::move(a));
}

// The last step of each to_frame(): the map becomes the body, and the body is wrapped with its
// kind. A map that cannot be written ends here with its error and no frame is made.
Result<Bytes> frame_of(std::uint64_t kind, const BodyMap& map) {
  Bytes body = TARVO_TRY(frame::write_map(map));
  return frame::write_frame(kind, body);
}

// --- reading array elements ------------------------------------------------

const Value* at(const cbor::Array& a, std::size_t i) { return i < a.size() ? &a[i] : nullptr; }

// An element that is missing and one of the wrong type give the same result here and in the
// helpers below. That is what lets a record be read from a shorter array, without its trailing
// elements.
std::string text_or_empty(const cbor::Array& a, std::size_t i) {
  const Value* v = at(a, i);
  return v && v->is_text() ? v->as_text() : std::string();
}
std::uint64_t u64_or(const cbor::Array& a, std::size_t i, std::uint64_t fallback) {
  const Value* v = at(a, i);
  return v && v->is_unsigned() ? v->as_unsigned() : fallback;
}
// A number too wide for the field becomes 0 and is not cut: 4294967297 gives 0, where a bare cast
// would give 1.
std::uint32_t u32_or_zero(const cbor::Array& a, std::size_t i) {
  const Value* v = at(a, i);
  if (!v || !v->is_unsigned() || v->as_unsigned() > kU32Max) return 0;
  return static_cast<std::uint32_t>(v->as_unsigned());
}
// Each unsigned number but 0 counts as true, so 2 does too. A CBOR boolean in this place counts as
// false.
bool int_flag_at(const cbor::Array& a, std::size_t i) {
  const Value* v = at(a, i);
  return v && v->is_unsigned() && v->as_unsigned() != 0;
}
bool bool_flag_at(const cbor::Array& a, std::size_t i) {
  const Value* v = at(a, i);
  return v && v->is_bool() && v->as_bool();
}
std::vector<std::string> text_list_at(const cbor::Array& a, std::size_t i) {
  std::vector<std::string> out;
  const Value* v = at(a, i);
  if (!v || !v->is_array()) return out;
  // Elements that are not text are left out, so the positions in the result can differ from those
  // in the array.
  for (const auto& e : v->as_array())
    if (e.is_text()) out.push_back(e.as_text());
  return out;
}
/// An integer element that must be unsigned and at most `max`.
Result<std::uint64_t> ranged(const Value& v, std::uint64_t max) {
  // Callers test is_integer() first to word a wrong type in their own way, so what usually fails
  // here is a negative number or one above `max`. With the largest 64-bit value as `max`, only the
  // sign is left to check.
  if (!v.is_unsigned() || v.as_unsigned() > max) return Error(kConversionError);
  return v.as_unsigned();
}

// --- reading body map fields -----------------------------------------------

/// Absent unless the key holds a byte string.
std::optional<Bytes> optional_bytes(const BodyMap& map, std::uint64_t key) {
  auto it = map.find(key);
  if (it == map.end() || !it->second.is_bytes()) return std::nullopt;
  return it->second.as_bytes();
}
/// Absent unless the key holds exactly 16 bytes.
std::optional<ConversationId> optional_id(const BodyMap& map, std::uint64_t key) {
  auto it = map.find(key);
  // An id of the wrong length is treated like no id at all. The Attached message, where the id is
  // required, does not use this helper and refuses such a length with an error.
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
  // The room comes from elements that are already decoded, not from a count stated in the message.
  out.reserve(items.size());
  for (const auto& v : items) out.push_back(TARVO_TRY(T::from_value(v)));
  return out;
}
/// A strict record list when the key holds an array, else empty.
template <class T>
Result<std::vector<T>> strict_list_if_array(const BodyMap& map, std::uint64_t key) {
  auto it = map.find(key);
  // A missing key and a value that is no array both mean an empty list. Once there is an array,
  // though, a single bad element fails the whole message.
  if (it == map.end() || !it->second.is_array()) return std::vector<T>{};
  return strict_list<T>(it->second.as_array());
}
/// A lenient record list: elements that do not decode are skipped.
template <class T, class F>
std::vector<T> lenient_list(const BodyMap& map, std::uint64_t key, F decode) {
  std::vector<T> out;
  auto it = map.find(key);
  if (it == map.end() || !it->second.is_array()) return out;
  // `decode` returns an optional, and an empty one drops just that element. One unreadable commit
  // therefore does not hide the rest of a log.
  for (const auto& v : it->second.as_array())
    if (auto r = decode(v)) out.push_back(std::move(*r));
  return out;
}

// --- debug forms -----------------------------------------------------------

void escape_into(std::string& out, std::string_view s) {
  out += '"';
  // The loop runs over unsigned bytes, so the bytes of a UTF-8 character, all 0x80 or above, are
  // not taken for control characters and go out unchanged.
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
// These must stand before the templates for optionals and lists. A template finds plain functions
// where it is defined, and lookup by argument type does not reach into an unnamed namespace, so a
// list of Branch would not compile if its put() came only later.
void put(std::string& out, const ConversationSummary& v);
void put(std::string& out, const Item& v);
void put(std::string& out, const PreviewTarget& v);
void put(std::string& out, const Branch& v);
void put(std::string& out, const Commit& v);
void put(std::string& out, const FileChange& v);
void put(std::string& out, const SkillState& v);
void put(std::string& out, const GitOperation& v);

// A bool is an integral type too. This plain function is preferred over the template below, so
// flags print as words and not as numbers.
void put(std::string& out, bool v) { out += v ? "true" : "false"; }
template <class T>
requires std::is_integral_v<T>
void put(std::string& out, T v) { out += fmt::format("{}", v); }
// Needs a name_of() overload for the enumeration. Fields that hold an error code as a plain
// integer do not come here and print as a number.
template <class T>
requires std::is_enum_v<T>
void put(std::string& out, T v) { out += name_of(v); }
void put(std::string& out, const std::string& v) { escape_into(out, v); }
// Raw byte strings (tokens, secrets, document data) show only their length:
// they may be large or secret, and logs print these forms.
void put(std::string& out, const Bytes& v) { out += fmt::format("<{} B>", v.size()); }
// Hashes and ids are shown in hex.
template <std::size_t N>
void put(std::string& out, const std::array<std::uint8_t, N>& v) {
  out += frame::to_hex(v);
}
// An empty byte string that is present prints as Some(<0 B>), so it can be told from an absent
// one, None.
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
// Byte strings have a plain overload above that is preferred to this template, so their contents
// are not listed here element by element.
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
    // The first field brings the opening brace and later ones a comma. done() looks at the same
    // flag, so a message without fields gets no braces at all.
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    put(out_, value);
    return *this;
  }
  std::string done() {
    if (!first_) out_ += " }";
    // The text is moved out, so done() is the last call on a Dbg.
    return std::move(out_);
  }

 private:
  std::string out_;
  bool first_ = true;
};

void put(std::string& out, const ConversationSummary& v) {
  out += Dbg("ConversationSummary")
             .f("id", v.id)
             .f("name", v.name)
             .f("last_seq", v.last_seq)
             .f("updated_unix", v.updated_unix)
             .f("topic", v.topic)
             .f("running_since_unix", v.running_since_unix)
             .done();
}
void put(std::string& out, const Item& v) {
  out += Dbg("Item")
             .f("name", v.name)
             .f("kind", v.kind)
             .f("hash", v.hash)
             .f("size", v.size)
             .f("not_expanded", v.not_expanded)
             .f("not_transferred", v.not_transferred)
             .done();
}
void put(std::string& out, const PreviewTarget& v) {
  out += Dbg("PreviewTarget")
             .f("name", v.name)
             .f("port", v.port)
             .f("extra_ports", v.extra_ports)
             .done();
}
void put(std::string& out, const Branch& v) {
  out += Dbg("Branch")
             .f("name", v.name)
             .f("active", v.active)
             .f("time_unix", v.time_unix)
             .f("ahead", v.ahead)
             .f("behind", v.behind)
             .done();
}
void put(std::string& out, const Commit& v) {
  out += Dbg("Commit")
             .f("hash", v.hash)
             .f("parents", v.parents)
             .f("author", v.author)
             .f("time_unix", v.time_unix)
             .f("description", v.description)
             .f("tags", v.tags)
             .done();
}
void put(std::string& out, const FileChange& v) {
  out += Dbg("FileChange")
             .f("path", v.path)
             .f("kind", v.kind)
             .f("added", v.added)
             .f("removed", v.removed)
             .done();
}
void put(std::string& out, const SkillState& v) {
  out += Dbg("SkillState").f("name", v.name).f("version", v.version).f("state", v.state).done();
}
void put(std::string& out, const GitOperation& v) {
  // std::visit needs one result type from all the lambdas, which is why the operation without
  // fields returns a std::string and not a literal.
  out += std::visit(Overloaded{
                        [](const GitOperation::SwitchBranch& x) {
                          return Dbg("SwitchBranch").f("branch", x.branch).done();
                        },
                        [](const GitOperation::AbortMerge&) { return std::string("AbortMerge"); },
                        [](const GitOperation::Commit& x) {
                          return Dbg("Commit").f("message", x.message).f("paths", x.paths).done();
                        },
                    },
                    v.v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Hashes and enumerations

Result<Hash> hash_from(const BodyMap& map, std::uint64_t key) {
  Bytes b = TARVO_TRY(take_bytes(map, key));
  // The length has to be settled before the copy, which takes 32 bytes without looking and would
  // read past the end of a shorter string.
  if (b.size() != 32) return Error("otisk nemá 32 B");
  Hash h;
  std::copy_n(b.begin(), 32, h.begin());
  return h;
}

std::string_view name_of(StreamKind v) {
  switch (v) {
    case StreamKind::Control:
      return "Control";
    case StreamKind::Conversation:
      return "Conversation";
    case StreamKind::Documents:
      return "Documents";
    case StreamKind::Preview:
      return "Preview";
  }
  // Reached only by a number cast to the enumeration that matches no enumerator. The same holds
  // for the other name_of() functions. The default case is left out so that a compiler can warn
  // about an enumerator without a name.
  return "?";
}
std::string_view name_of(AgentState v) {
  switch (v) {
    case AgentState::Idle:
      return "Idle";
    case AgentState::Working:
      return "Working";
    case AgentState::WaitingForApproval:
      return "WaitingForApproval";
    case AgentState::Unavailable:
      return "Unavailable";
  }
  return "?";
}
std::string_view name_of(LinkKind v) {
  switch (v) {
    case LinkKind::Direct:
      return "Direct";
    case LinkKind::Relay:
      return "Relay";
  }
  return "?";
}
std::string_view name_of(TreeState v) {
  switch (v) {
    case TreeState::Clean:
      return "Clean";
    case TreeState::Changed:
      return "Changed";
    case TreeState::DetachedHead:
      return "DetachedHead";
    case TreeState::MergeState:
      return "MergeState";
  }
  return "?";
}
std::string_view name_of(ItemKind v) {
  switch (v) {
    case ItemKind::File:
      return "File";
    case ItemKind::Directory:
      return "Directory";
  }
  return "?";
}
std::string_view name_of(ChangeKind v) {
  switch (v) {
    case ChangeKind::Added:
      return "Added";
    case ChangeKind::Changed:
      return "Changed";
    case ChangeKind::Removed:
      return "Removed";
    case ChangeKind::Renamed:
      return "Renamed";
  }
  return "?";
}
std::string_view name_of(SkillFileState v) {
  switch (v) {
    case SkillFileState::Missing:
      return "Missing";
    case SkillFileState::Current:
      return "Current";
    case SkillFileState::Outdated:
      return "Outdated";
    case SkillFileState::Changed:
      return "Changed";
  }
  return "?";
}
// These names also decide which codes are known: error_code_from_u64 refuses a number whose name
// is "?". A new code without a case here would not be recognised when read.
std::string_view name_of(ErrorCode v) {
  switch (v) {
    case ErrorCode::VersionMismatch:
      return "VersionMismatch";
    case ErrorCode::NotAuthorized:
      return "NotAuthorized";
    case ErrorCode::AlreadyServing:
      return "AlreadyServing";
    case ErrorCode::PairingTokenInvalid:
      return "PairingTokenInvalid";
    case ErrorCode::AgentUnavailable:
      return "AgentUnavailable";
    case ErrorCode::AgentFailed:
      return "AgentFailed";
    case ErrorCode::CommandFailed:
      return "CommandFailed";
    case ErrorCode::ServerDiskFull:
      return "ServerDiskFull";
    case ErrorCode::DocumentChanged:
      return "DocumentChanged";
    case ErrorCode::DocumentTooLarge:
      return "DocumentTooLarge";
    case ErrorCode::DocumentUnreadable:
      return "DocumentUnreadable";
    case ErrorCode::PortNotAllowed:
      return "PortNotAllowed";
    case ErrorCode::TargetUnreachable:
      return "TargetUnreachable";
    case ErrorCode::QuotaExhausted:
      return "QuotaExhausted";
    case ErrorCode::ServiceUnauthorized:
      return "ServiceUnauthorized";
    case ErrorCode::PeerNotRegistered:
      return "PeerNotRegistered";
    case ErrorCode::ServiceVersionMismatch:
      return "ServiceVersionMismatch";
    case ErrorCode::AllocationExpired:
      return "AllocationExpired";
    case ErrorCode::ProtocolViolation:
      return "ProtocolViolation";
    case ErrorCode::InternalError:
      return "InternalError";
  }
  return "?";
}

std::optional<StreamKind> stream_kind_from_u64(std::uint64_t value) {
  // The cast relies on the enumerators being numbered from 1 to 4 without a gap. 0 and 5 give
  // nothing.
  if (value < 1 || value > 4) return std::nullopt;
  return static_cast<StreamKind>(value);
}
Result<LinkKind> link_kind_from_u64(std::uint64_t value) {
  if (value == 1) return LinkKind::Direct;
  if (value == 2) return LinkKind::Relay;
  return Error::format("neznámý typ spojení {}", value);
}
// An unknown state is an error, which fails the whole Welcome or ServerState message. The three
// conversions for tree, change and skill states fall back to a value instead.
Result<AgentState> agent_state_from_u64(std::uint64_t value) {
  if (value < 1 || value > 4) return Error::format("neznámý stav Agenta {}", value);
  return static_cast<AgentState>(value);
}
TreeState tree_state_from_u64(std::uint64_t value) {
  // 1 needs no test of its own, since the fallback is Clean as well. An unknown number such as 9
  // also reads as Clean, and the rest of the message is kept.
  if (value >= 2 && value <= 4) return static_cast<TreeState>(value);
  return TreeState::Clean;
}
ChangeKind change_kind_from_u64(std::uint64_t value) {
  // change_from_value passes 0 when the element is missing, so a change without a kind is shown as
  // Changed.
  if (value >= 1 && value <= 4) return static_cast<ChangeKind>(value);
  return ChangeKind::Changed;
}
SkillFileState skill_file_state_from_u64(std::uint64_t value) {
  // Missing is also the answer to 0, which skill_from_value passes when the array has no state.
  if (value >= 1 && value <= 4) return static_cast<SkillFileState>(value);
  return SkillFileState::Missing;
}
std::optional<ErrorCode> error_code_from_u64(std::uint64_t value) {
  if (value > 255) return std::nullopt;
  auto code = static_cast<ErrorCode>(value);
  // The value is cast first and looked up afterwards, so the known codes are exactly those with a
  // case in name_of(). Numbers above 255 are turned away before the cast.
  if (name_of(code) == "?") return std::nullopt;
  return code;
}

// ---------------------------------------------------------------------------
// Records

Value ConversationSummary::to_value() const {
  return Value::array({bytes(id), text(name), uint(last_seq), uint(updated_unix), text(topic),
                       uint(running_since_unix)});
}

Result<ConversationSummary> ConversationSummary::from_value(const Value& value) {
  if (!value.is_array()) return Error("souhrn Konverzace není pole");
  const auto& a = value.as_array();
  // The checks below index elements 0 to 3 directly, so the length comes first. Elements 4 and 5,
  // the topic and the start of the run, may be missing and then read as an empty text and 0.
  if (a.size() < 4) return Error("souhrn Konverzace má málo prvků");
  if (!a[0].is_bytes()) return Error("id není bajty");
  if (!a[1].is_text()) return Error("název není text");
  if (!a[2].is_integer() || !a[3].is_integer()) return Error("seq nebo čas není číslo");
  if (a[0].as_bytes().size() != 16) return Error("id Konverzace nemá 16 B");
  ConversationSummary s;
  std::copy_n(a[0].as_bytes().begin(), 16, s.id.begin());
  s.name = a[1].as_text();
  // is_integer() above lets negative numbers through; this is where they are refused.
  s.last_seq = TARVO_TRY(ranged(a[2], std::numeric_limits<std::uint64_t>::max()));
  s.updated_unix = TARVO_TRY(ranged(a[3], std::numeric_limits<std::uint64_t>::max()));
  s.topic = text_or_empty(a, 4);
  s.running_since_unix = u64_or(a, 5, 0);
  return s;
}

Value Item::to_value() const {
  return Value::array({text(name), uint(static_cast<std::uint64_t>(kind)), bytes(hash), uint(size),
                       boolean(not_expanded), boolean(not_transferred)});
}

Result<Item> Item::from_value(const Value& value) {
  if (!value.is_array()) return Error("položka není pole");
  const auto& a = value.as_array();
  if (a.size() < 4) return Error("položka má málo prvků");
  if (!a[0].is_text()) return Error("název není text");
  if (!a[1].is_integer()) return Error("druh není číslo");
  // Only the two known kinds pass, which makes the cast further down valid. An unknown kind
  // refuses the item, and since a Node reads its items strictly, the whole Node message with it.
  if (!a[1].is_unsigned() || (a[1].as_unsigned() != 1 && a[1].as_unsigned() != 2))
    return Error("neznámý druh položky");
  if (!a[2].is_bytes()) return Error("otisk nejsou bajty");
  if (!a[3].is_integer()) return Error("velikost není číslo");
  // Checked before the copy of 32 bytes into the item's hash.
  if (a[2].as_bytes().size() != 32) return Error("otisk nemá 32 B");
  Item item;
  item.name = a[0].as_text();
  item.kind = static_cast<ItemKind>(a[1].as_unsigned());
  std::copy_n(a[2].as_bytes().begin(), 32, item.hash.begin());
  item.size = TARVO_TRY(ranged(a[3], std::numeric_limits<std::uint64_t>::max()));
  // The two flags stand after the four required elements. An array of four gives an item with both
  // flags false.
  item.not_expanded = bool_flag_at(a, 4);
  item.not_transferred = bool_flag_at(a, 5);
  return item;
}

Value PreviewTarget::to_value() const {
  cbor::Array extra;
  extra.reserve(extra_ports.size());
  // The inner array is written even when there are no extra ports, because from_value demands
  // three elements and an array as the third.
  for (auto p : extra_ports) extra.push_back(uint(p));
  return Value::array({text(name), uint(port), Value::array(std::move(extra))});
}

Result<PreviewTarget> PreviewTarget::from_value(const Value& value) {
  if (!value.is_array()) return Error("Cíl Náhledu není pole");
  const auto& a = value.as_array();
  if (a.size() < 3) return Error("Cíl Náhledu má málo prvků");
  if (!a[0].is_text()) return Error("název Cíle není text");
  if (!a[1].is_integer()) return Error("port Cíle není číslo");
  if (!a[2].is_array()) return Error("další porty nejsou pole");
  PreviewTarget t;
  t.name = a[0].as_text();
  t.port = static_cast<std::uint16_t>(TARVO_TRY(ranged(a[1], kU16Max)));
  for (const auto& e : a[2].as_array()) {
    if (!e.is_integer()) return Error("port není číslo");
    // One port that is negative or above 65535 fails the whole target; ports are not skipped one
    // by one.
    t.extra_ports.push_back(static_cast<std::uint16_t>(TARVO_TRY(ranged(e, kU16Max))));
  }
  return t;
}

std::vector<std::uint16_t> PreviewTarget::all_ports() const {
  // The main port comes first and repeats are left out, with the order kept: port 3000 with extras
  // 3001, 3000, 3001 gives 3000, 3001.
  std::vector<std::uint16_t> out{port};
  for (auto p : extra_ports)
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  return out;
}

Value Branch::to_value() const {
  // The active flag goes out as 1 or 0 because branch_from_value reads it with int_flag_at, which
  // would take a CBOR true for false.
  return Value::array({text(name), int_bool(active), uint(time_unix), uint(ahead), uint(behind)});
}
Value Commit::to_value() const {
  return Value::array(
      {text(hash), texts(parents), text(author), uint(time_unix), text(description), texts(tags)});
}
Value FileChange::to_value() const {
  return Value::array(
      {text(path), uint(static_cast<std::uint64_t>(kind)), uint(added), uint(removed)});
}
Value SkillState::to_value() const {
  return Value::array({text(name), text(version), uint(static_cast<std::uint64_t>(state))});
}

namespace {
/// The elements of a non-empty array whose first element is text.
const cbor::Array* lenient_array(const Value& value) {
  if (!value.is_array()) return nullptr;
  const auto& a = value.as_array();
  // The first element names the record: a branch, a commit hash, a path or a skill. Without it the
  // record is worthless and is dropped; whatever follows may be missing or wrong. The pointer
  // returned points into `value`, so it must not outlive it.
  if (a.empty() || !a[0].is_text()) return nullptr;
  return &a;
}
}  // namespace

// The array ["main"] alone is enough and gives an inactive branch with a time of 0 and both counts
// 0.
std::optional<Branch> branch_from_value(const Value& value) {
  const auto* a = lenient_array(value);
  if (!a) return std::nullopt;
  Branch b;
  b.name = (*a)[0].as_text();
  b.active = int_flag_at(*a, 1);
  b.time_unix = u64_or(*a, 2, 0);
  b.ahead = u32_or_zero(*a, 3);
  b.behind = u32_or_zero(*a, 4);
  return b;
}
std::optional<Commit> commit_from_value(const Value& value) {
  const auto* a = lenient_array(value);
  if (!a) return std::nullopt;
  Commit c;
  c.hash = (*a)[0].as_text();
  // Elements that are not text vanish from the list, and a missing list reads as empty, which
  // looks the same as a commit without parents.
  c.parents = text_list_at(*a, 1);
  c.author = text_or_empty(*a, 2);
  c.time_unix = u64_or(*a, 3, 0);
  c.description = text_or_empty(*a, 4);
  c.tags = text_list_at(*a, 5);
  return c;
}
std::optional<FileChange> change_from_value(const Value& value) {
  const auto* a = lenient_array(value);
  if (!a) return std::nullopt;
  FileChange c;
  c.path = (*a)[0].as_text();
  c.kind = change_kind_from_u64(u64_or(*a, 1, 0));
  c.added = u32_or_zero(*a, 2);
  c.removed = u32_or_zero(*a, 3);
  return c;
}
std::optional<SkillState> skill_from_value(const Value& value) {
  const auto* a = lenient_array(value);
  if (!a) return std::nullopt;
  SkillState s;
  s.name = (*a)[0].as_text();
  s.version = text_or_empty(*a, 1);
  s.state = skill_file_state_from_u64(u64_or(*a, 2, 0));
  return s;
}

GitOperation::GitOperation() : v(SwitchBranch{}) {}

std::string GitOperation::debug() const {
  std::string out;
  put(out, *this);
  return out;
}

// The operation has no map of its own: its fields go straight into the map of the request. Key 1
// says which operation it is, and the keys of the fields do not overlap between operations, so key
// 2 is always a branch, 3 a message and 4 the paths.
void GitOperation::write_into(BodyMap& map) const {
  std::visit(Overloaded{
                 [&](const SwitchBranch& x) {
                   map[1] = uint(1);
                   map[2] = text(x.branch);
                 },
                 [&](const AbortMerge&) { map[1] = uint(2); },
                 [&](const Commit& x) {
                   map[1] = uint(3);
                   map[3] = text(x.message);
                   map[4] = texts(x.paths);
                 },
             },
             v);
}

Result<GitOperation> GitOperation::from_map(const BodyMap& map) {
  // Without a number the operation cannot be told, so this key is required, and an unknown number
  // is an error. Running a guessed operation on a repository would be worse than refusing it.
  std::uint64_t which = TARVO_TRY(take_u64(map, 1));
  switch (which) {
    case 1:
      return GitOperation(SwitchBranch{TARVO_TRY(take_text(map, 2))});
    case 2:
      return GitOperation(AbortMerge{});
    case 3: {
      Commit c;
      // The message must be there, while the list of paths is read without an error of its own.
      c.message = TARVO_TRY(take_text(map, 3));
      c.paths = text_list(map, 4);
      return GitOperation(std::move(c));
    }
    default:
      return Error::format("neznámá git operace {}", which);
  }
}

// ---------------------------------------------------------------------------
// Events

EventKind::EventKind() : v(PromptAccepted{}) {}

std::uint64_t EventKind::number() const {
  if (const auto* u = std::get_if<Unknown>(&v)) return u->kind;
  // The alternatives must stand in the variant in the order of the cases in from_map.
  // ToolFinished, at index 3, gives 4, the case that reads it back. Unknown is the exception and
  // answers with the number it arrived with.
  return v.index() + 1;
}

// The keys start at 10 because the fields share one map with the event itself, which uses keys 1
// and 2 for its sequence number and kind. A lower key here could overwrite them.
void EventKind::write_into(BodyMap& m) const {
  std::visit(Overloaded{
                 [&](const PromptAccepted& x) {
                   m[10] = text(x.text);
                   // A request id or an attachment count of 0 is not written. from_map reads both
                   // with a defaulting helper, so leaving them out is no error on the other side.
                   if (x.request_id != 0) m[11] = uint(x.request_id);
                   if (x.attachment_count != 0) m[12] = uint(x.attachment_count);
                 },
                 [&](const TextDelta& x) { m[10] = text(x.text); },
                 [&](const ToolStarted& x) {
                   m[10] = text(x.name);
                   m[11] = text(x.detail);
                 },
                 [&](const ToolFinished& x) {
                   // The exit code can be negative, so it is written as a signed integer and read
                   // back by defaulted_i32.
                   m[10] = Value::integer(x.exit_code);
                   m[11] = text(x.output);
                 },
                 [&](const ApprovalRequest& x) {
                   m[10] = uint(x.approval_id);
                   m[11] = text(x.description);
                   m[12] = uint(x.expires_unix);
                 },
                 [&](const ApprovalResolved& x) {
                   m[10] = uint(x.approval_id);
                   m[11] = boolean(x.allowed);
                 },
                 [&](const TurnFinished& x) { m[10] = text(x.summary); },
                 [&](const Interrupted&) {},
                 [&](const PromptDropped& x) { m[10] = text(x.text); },
                 [&](const SystemNote& x) { m[10] = text(x.text); },
                 [&](const AgentError& x) {
                   m[10] = uint(x.code);
                   m[11] = text(x.description);
                 },
                 [&](const ConversationTopic& x) { m[10] = text(x.topic); },
                 [&](const Unknown&) {},
             },
             v);
}

namespace {
/// A signed 32-bit field: any value outside the type gives 0.
std::int32_t defaulted_i32(const BodyMap& m, std::uint64_t key) {
  auto it = m.find(key);
  if (it == m.end()) return 0;
  const Value& v = it->second;
  if (v.is_unsigned()) {
    auto x = v.as_unsigned();
    // The largest value taken is 2147483647; 2147483648 already gives 0 and does not wrap to a
    // negative number.
    return x <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
               ? static_cast<std::int32_t>(x)
               : 0;
  }
  if (v.is_negative()) {
    auto n = std::get<cbor::Negative>(v.v).n;  // value is -1 - n
    // CBOR stores a negative number as n with the value -1 - n, so n = 0 is -1. The largest n
    // allowed, 2147483647, gives -2147483648, the lowest 32-bit value. The sum is done in 64 bits,
    // so it cannot overflow on the way.
    return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
               ? static_cast<std::int32_t>(-1 - static_cast<std::int64_t>(n))
               : 0;
  }
  return 0;
}
}  // namespace

// There is no error result: a field that cannot be read takes its default, and an unfamiliar
// number becomes Unknown. An event of a new kind therefore still arrives with its sequence number,
// and the reader can go on after it.
EventKind EventKind::from_map(std::uint64_t number, const BodyMap& m) {
  switch (number) {
    case 1:
      return PromptAccepted{defaulted_text(m, 10), defaulted_u32(m, 11), defaulted_u32(m, 12)};
    case 2:
      return TextDelta{defaulted_text(m, 10)};
    case 3:
      return ToolStarted{defaulted_text(m, 10), defaulted_text(m, 11)};
    case 4:
      return ToolFinished{defaulted_i32(m, 10), defaulted_text(m, 11)};
    case 5:
      return ApprovalRequest{defaulted_u32(m, 10), defaulted_text(m, 11), defaulted_u64(m, 12)};
    case 6:
      return ApprovalResolved{defaulted_u32(m, 10), bool_flag(m, 11)};
    case 7:
      return TurnFinished{defaulted_text(m, 10)};
    case 8:
      return Interrupted{};
    case 9:
      return PromptDropped{defaulted_text(m, 10)};
    case 10:
      return SystemNote{defaulted_text(m, 10)};
    case 11:
      return AgentError{defaulted_u32(m, 10), defaulted_text(m, 11)};
    case 12:
      return ConversationTopic{defaulted_text(m, 10)};
    default:
      // Only the number is kept, not the fields. Written again, such an event has its sequence
      // number and kind and nothing more.
      return Unknown{number};
  }
}

std::string EventKind::debug() const {
  return std::visit(
      Overloaded{
          [](const PromptAccepted& x) {
            return Dbg("PromptAccepted")
                .f("text", x.text)
                .f("request_id", x.request_id)
                .f("attachment_count", x.attachment_count)
                .done();
          },
          [](const TextDelta& x) { return Dbg("TextDelta").f("text", x.text).done(); },
          [](const ToolStarted& x) {
            return Dbg("ToolStarted").f("name", x.name).f("detail", x.detail).done();
          },
          [](const ToolFinished& x) {
            return Dbg("ToolFinished").f("exit_code", x.exit_code).f("output", x.output).done();
          },
          [](const ApprovalRequest& x) {
            return Dbg("ApprovalRequest")
                .f("approval_id", x.approval_id)
                .f("description", x.description)
                .f("expires_unix", x.expires_unix)
                .done();
          },
          [](const ApprovalResolved& x) {
            return Dbg("ApprovalResolved")
                .f("approval_id", x.approval_id)
                .f("allowed", x.allowed)
                .done();
          },
          [](const TurnFinished& x) { return Dbg("TurnFinished").f("summary", x.summary).done(); },
          [](const Interrupted&) { return std::string("Interrupted"); },
          [](const PromptDropped& x) { return Dbg("PromptDropped").f("text", x.text).done(); },
          [](const SystemNote& x) { return Dbg("SystemNote").f("text", x.text).done(); },
          [](const AgentError& x) {
            return Dbg("AgentError").f("code", x.code).f("description", x.description).done();
          },
          [](const ConversationTopic& x) {
            return Dbg("ConversationTopic").f("topic", x.topic).done();
          },
          [](const Unknown& x) { return Dbg("Unknown").f("kind", x.kind).done(); },
      },
      v);
}

std::string Event::debug() const {
  return fmt::format("Event {{ seq: {}, kind: {} }}", seq, kind.debug());
}

// ---------------------------------------------------------------------------
// Control

namespace {

// Indexed by the variant's index in debug(), so the order has to be that of the alternatives. It
// is also the order of the cases in decode_control, shifted by one: Hello stands at 0 and has kind
// 1. A new message needs a name here, an encode(), a case and a fields().
constexpr std::array<std::string_view, 22> kControlNames = {"Hello",
                                                            "Welcome",
                                                            "Reject",
                                                            "ServerState",
                                                            "ConnectionInfo",
                                                            "Error",
                                                            "Shutdown",
                                                            "Ping",
                                                            "Pong",
                                                            "GitLogRequest",
                                                            "GitLog",
                                                            "GitBranchesRequest",
                                                            "GitBranches",
                                                            "GitCommitRequest",
                                                            "GitCommit",
                                                            "GitOperationRequest",
                                                            "GitOperationResult",
                                                            "SkillsRequest",
                                                            "SkillsState",
                                                            "PushToken",
                                                            "ClientState",
                                                            "PushState"};

void encode(BodyMap& m, const Control::Hello& x) {
  m[1] = uint(x.version_major);
  m[2] = uint(x.version_minor);
  // An absent token or conversation leaves its key out, and optional_bytes and optional_id turn a
  // missing key back into an empty optional. A token that is present but empty is still written,
  // so the two stay apart.
  if (x.pairing_token) m[3] = bytes(*x.pairing_token);
  if (x.conversation) m[4] = bytes(*x.conversation);
  m[5] = uint(x.cursor);
  m[6] = text(x.app_version);
}
void encode(BodyMap& m, const Control::Welcome& x) {
  m[1] = uint(x.version_major);
  m[2] = uint(x.version_minor);
  m[3] = uint(static_cast<std::uint64_t>(x.agent_state));
  m[4] = records(x.conversation);
  m[5] = uint(x.session_id);
  m[6] = uint(static_cast<std::uint64_t>(x.link_kind));
  // The key is left out when there are no targets, which the decoder reads as an empty list. The
  // conversations above are written even when the list is empty.
  if (!x.preview_targets.empty()) m[7] = records(x.preview_targets);
}
void encode(BodyMap& m, const Control::Reject& x) {
  m[1] = uint(x.code);
  m[2] = text(x.description);
}
void encode(BodyMap& m, const Control::ServerState& x) {
  m[1] = uint(static_cast<std::uint64_t>(x.agent_state));
  m[2] = uint(x.pending_approvals);
  m[3] = uint(x.free_space_b);
  m[4] = uint(x.mirror_updated_unix);
  m[5] = text(x.activity);
  m[6] = text(x.pending_conversation);
}
void encode(BodyMap& m, const Control::ConnectionInfo& x) {
  m[1] = uint(static_cast<std::uint64_t>(x.link_kind));
}
void encode(BodyMap& m, const Control::Error& x) {
  m[1] = uint(x.code);
  m[2] = text(x.description);
}
void encode(BodyMap& m, const Control::Shutdown& x) { m[1] = text(x.reason); }
void encode(BodyMap&, const Control::Ping&) {}
void encode(BodyMap&, const Control::Pong&) {}
void encode(BodyMap& m, const Control::GitLogRequest& x) { m[1] = uint(x.limit); }
void encode(BodyMap& m, const Control::GitLog& x) {
  m[1] = text(x.branch);
  m[2] = records(x.commits);
}
void encode(BodyMap&, const Control::GitBranchesRequest&) {}
void encode(BodyMap& m, const Control::GitBranches& x) {
  m[1] = records(x.branches);
  m[2] = uint(static_cast<std::uint64_t>(x.state));
  m[3] = texts(x.changed);
}
void encode(BodyMap& m, const Control::GitCommitRequest& x) { m[1] = text(x.hash); }
void encode(BodyMap& m, const Control::GitCommit& x) {
  m[1] = text(x.hash);
  m[2] = records(x.changes);
  m[3] = uint(x.truncated);
}
// The operation fills the message's own map from key 1 on, so a further field of this request
// would need a key that no operation uses.
void encode(BodyMap& m, const Control::GitOperationRequest& x) { x.operation.write_into(m); }
void encode(BodyMap& m, const Control::GitOperationResult& x) {
  m[1] = int_bool(x.success);
  m[2] = text(x.branch);
  m[3] = text(x.description);
  m[4] = texts(x.obstacles);
}
void encode(BodyMap& m, const Control::SkillsRequest& x) {
  m[1] = int_bool(x.install);
  m[2] = int_bool(x.overwrite_changed);
}
void encode(BodyMap& m, const Control::SkillsState& x) { m[1] = records(x.items); }
void encode(BodyMap& m, const Control::PushToken& x) {
  m[1] = text(x.token);
  m[2] = uint(x.platform);
}
void encode(BodyMap& m, const Control::ClientState& x) { m[1] = int_bool(x.foreground); }
void encode(BodyMap& m, const Control::PushState& x) {
  m[1] = int_bool(x.supported);
  m[2] = text(x.reason);
}

Result<Control> decode_control(std::uint64_t kind, const BodyMap& m) {
  switch (kind) {
    case 1: {
      Control::Hello x;
      x.version_major = TARVO_TRY(take_u32(m, 1));
      x.version_minor = TARVO_TRY(take_u32(m, 2));
      x.pairing_token = optional_bytes(m, 3);
      // A conversation id that is not 16 bytes long counts as none given, and the Hello is still
      // accepted.
      x.conversation = optional_id(m, 4);
      x.cursor = defaulted_u64(m, 5);
      x.app_version = defaulted_text(m, 6);
      return Control(std::move(x));
    }
    case 2: {
      Control::Welcome x;
      x.version_major = TARVO_TRY(take_u32(m, 1));
      x.version_minor = TARVO_TRY(take_u32(m, 2));
      // Two things can fail here: the key may be missing, or its number may not be a known state.
      // Either one refuses the Welcome.
      x.agent_state = TARVO_TRY(agent_state_from_u64(TARVO_TRY(take_u64(m, 3))));
      x.conversation = TARVO_TRY(strict_list_if_array<ConversationSummary>(m, 4));
      x.session_id = defaulted_u64(m, 5);
      auto link = take_u64(m, 6);
      // A link kind that is missing or unreadable is taken as 1, Direct. A number that is there
      // but unknown, such as 9, still fails the message. ConnectionInfo, whose only content is
      // this field, has no such fallback.
      x.link_kind = TARVO_TRY(link_kind_from_u64(link.ok() ? *link : 1));
      x.preview_targets = TARVO_TRY(strict_list_if_array<PreviewTarget>(m, 7));
      return Control(std::move(x));
    }
    case 3:
      return Control(Control::Reject{TARVO_TRY(take_u32(m, 1)), defaulted_text(m, 2)});
    case 4: {
      Control::ServerState x;
      x.agent_state = TARVO_TRY(agent_state_from_u64(TARVO_TRY(take_u64(m, 1))));
      x.pending_approvals = defaulted_u32(m, 2);
      x.free_space_b = defaulted_u64(m, 3);
      x.mirror_updated_unix = defaulted_u64(m, 4);
      x.activity = defaulted_text(m, 5);
      x.pending_conversation = defaulted_text(m, 6);
      return Control(std::move(x));
    }
    case 5: {
      std::uint64_t link = TARVO_TRY(take_u64(m, 1));
      return Control(Control::ConnectionInfo{TARVO_TRY(link_kind_from_u64(link))});
    }
    case 6:
      return Control(Control::Error{TARVO_TRY(take_u32(m, 1)), defaulted_text(m, 2)});
    case 7:
      return Control(Control::Shutdown{defaulted_text(m, 1)});
    case 8:
      return Control(Control::Ping{});
    case 9:
      return Control(Control::Pong{});
    case 10:
      return Control(Control::GitLogRequest{defaulted_u32(m, 1)});
    case 11:
      // Commits that do not decode are dropped and the rest of the log is delivered, so fewer
      // commits can arrive than were sent.
      return Control(
          Control::GitLog{defaulted_text(m, 1), lenient_list<Commit>(m, 2, commit_from_value)});
    case 12:
      return Control(Control::GitBranchesRequest{});
    case 13:
      return Control(Control::GitBranches{lenient_list<Branch>(m, 1, branch_from_value),
                                          tree_state_from_u64(defaulted_u64(m, 2)),
                                          text_list(m, 3)});
    case 14:
      return Control(Control::GitCommitRequest{TARVO_TRY(take_text(m, 1))});
    case 15: {
      Control::GitCommit x;
      // The hash ties the answer to the commit that was asked for, so it is required, while the
      // changes and the count of truncated ones are read leniently.
      x.hash = TARVO_TRY(take_text(m, 1));
      x.changes = lenient_list<FileChange>(m, 2, change_from_value);
      x.truncated = defaulted_u32(m, 3);
      return Control(std::move(x));
    }
    case 16:
      return Control(Control::GitOperationRequest{TARVO_TRY(GitOperation::from_map(m))});
    case 17:
      return Control(Control::GitOperationResult{int_flag(m, 1), defaulted_text(m, 2),
                                                 defaulted_text(m, 3), text_list(m, 4)});
    case 18:
      return Control(Control::SkillsRequest{int_flag(m, 1), int_flag(m, 2)});
    case 19:
      return Control(Control::SkillsState{lenient_list<SkillState>(m, 1, skill_from_value)});
    case 20: {
      auto platform = take_u32(m, 2);
      // A platform that is missing or unreadable is taken as 1.
      return Control(Control::PushToken{defaulted_text(m, 1), platform.ok() ? *platform : 1u});
    }
    case 21:
      return Control(Control::ClientState{int_flag(m, 1, true)});
    case 22:
      return Control(Control::PushState{int_flag(m, 1), defaulted_text(m, 2)});
    default:
      return Error::format("neznámý typ řídicí zprávy {}", kind);
  }
}

// The order here is only that of the printed text and need not follow the keys. Each alternative
// of the variant needs an overload, even one without fields, because std::visit compiles the call
// for all of them.
void fields(Dbg& d, const Control::Hello& x) {
  d.f("version_major", x.version_major)
      .f("version_minor", x.version_minor)
      .f("app_version", x.app_version)
      .f("pairing_token", x.pairing_token)
      .f("conversation", x.conversation)
      .f("cursor", x.cursor);
}
void fields(Dbg& d, const Control::Welcome& x) {
  d.f("version_major", x.version_major)
      .f("version_minor", x.version_minor)
      .f("session_id", x.session_id)
      .f("link_kind", x.link_kind)
      .f("agent_state", x.agent_state)
      .f("conversation", x.conversation)
      .f("preview_targets", x.preview_targets);
}
void fields(Dbg& d, const Control::Reject& x) {
  d.f("code", x.code).f("description", x.description);
}
void fields(Dbg& d, const Control::ServerState& x) {
  d.f("agent_state", x.agent_state)
      .f("pending_approvals", x.pending_approvals)
      .f("mirror_updated_unix", x.mirror_updated_unix)
      .f("free_space_b", x.free_space_b)
      .f("activity", x.activity)
      .f("pending_conversation", x.pending_conversation);
}
void fields(Dbg& d, const Control::ConnectionInfo& x) { d.f("link_kind", x.link_kind); }
void fields(Dbg& d, const Control::Error& x) {
  d.f("code", x.code).f("description", x.description);
}
void fields(Dbg& d, const Control::Shutdown& x) { d.f("reason", x.reason); }
void fields(Dbg&, const Control::Ping&) {}
void fields(Dbg&, const Control::Pong&) {}
void fields(Dbg& d, const Control::GitLogRequest& x) { d.f("limit", x.limit); }
void fields(Dbg& d, const Control::GitLog& x) { d.f("branch", x.branch).f("commits", x.commits); }
void fields(Dbg&, const Control::GitBranchesRequest&) {}
void fields(Dbg& d, const Control::GitBranches& x) {
  d.f("branches", x.branches).f("state", x.state).f("changed", x.changed);
}
void fields(Dbg& d, const Control::GitCommitRequest& x) { d.f("hash", x.hash); }
void fields(Dbg& d, const Control::GitCommit& x) {
  d.f("hash", x.hash).f("changes", x.changes).f("truncated", x.truncated);
}
void fields(Dbg& d, const Control::GitOperationRequest& x) { d.f("operation", x.operation); }
void fields(Dbg& d, const Control::GitOperationResult& x) {
  d.f("success", x.success)
      .f("branch", x.branch)
      .f("description", x.description)
      .f("obstacles", x.obstacles);
}
void fields(Dbg& d, const Control::SkillsRequest& x) {
  d.f("install", x.install).f("overwrite_changed", x.overwrite_changed);
}
void fields(Dbg& d, const Control::SkillsState& x) { d.f("items", x.items); }
// The push token identifies the device to the push service: shown by length only.
void fields(Dbg& d, const Control::PushToken& x) {
  // The token is text, which would be printed in full. A byte string of the same length takes its
  // place, so a token of 20 characters prints as <20 B> and its contents stay out of the log.
  d.f("token", Bytes(x.token.size())).f("platform", x.platform);
}
void fields(Dbg& d, const Control::ClientState& x) { d.f("foreground", x.foreground); }
void fields(Dbg& d, const Control::PushState& x) {
  d.f("supported", x.supported).f("reason", x.reason);
}

}  // namespace

Control::Control() : v(Hello{}) {}

Result<Bytes> Control::to_frame() const {
  BodyMap m;
  // The type held by the variant selects the encode() overload at compile time. An alternative
  // without one is a compile error, not an empty frame.
  std::visit([&](const auto& x) { encode(m, x); }, v);
  return frame_of(kind(), m);
}

// Takes the body alone; the kind was read from the frame by the caller and decides what the keys
// mean. The same key stands for different things in different messages, so a wrong kind can decode
// into a valid but wrong message.
Result<Control> Control::from_body(std::uint64_t kind, std::span<const std::uint8_t> body) {
  BodyMap m = TARVO_TRY(frame::read_map(body));
  return decode_control(kind, m);
}

std::string Control::debug() const {
  Dbg d(kControlNames[v.index()]);
  std::visit([&](const auto& x) { fields(d, x); }, v);
  return d.done();
}

// ---------------------------------------------------------------------------
// Conversational

namespace {

// In the order of the variant. "Event" is not printed from here, as debug() hands events to their
// own method, but the entry has to stay: without it Prompt and all later names would move down by
// one.
constexpr std::array<std::string_view, 11> kConversationalNames = {
    "Attach",           "Attached",          "Event",
    "Prompt",           "PromptChunk",       "ApprovalDecision",
    "Interrupt",        "NewConversation",   "ListConversations",
    "ConversationList", "CancelQueuedPrompt"};

void encode(BodyMap& m, const Conversational::Attach& x) {
  // No key means no conversation was named. An id that is present is written as its 16 raw bytes.
  if (x.conversation) m[1] = bytes(*x.conversation);
  m[2] = uint(x.after_seq);
}
void encode(BodyMap& m, const Conversational::Attached& x) {
  m[1] = bytes(x.conversation);
  m[2] = uint(x.last_seq);
  m[3] = boolean(x.caught_up);
}
void encode(BodyMap& m, const Event& x) {
  m[1] = uint(x.seq);
  m[2] = uint(x.kind.number());
  // Called on the same map after keys 1 and 2 are set; the event's own fields begin at 10, so
  // nothing written above is replaced.
  x.kind.write_into(m);
}
void encode(BodyMap& m, const Conversational::Prompt& x) {
  m[1] = text(x.text);
  m[2] = uint(x.attachment_count);
  m[3] = uint(x.request_id);
  m[4] = int_bool(x.plan);
  // An empty model or effort is not sent, and the decoder's default for a missing text gives the
  // empty value back.
  if (!x.model.empty()) m[5] = text(x.model);
  if (!x.effort.empty()) m[6] = text(x.effort);
}
void encode(BodyMap& m, const Conversational::PromptChunk& x) {
  m[1] = uint(x.request_id);
  m[2] = uint(x.order);
  m[3] = bytes(x.data);
  m[4] = boolean(x.end);
}
void encode(BodyMap& m, const Conversational::ApprovalDecision& x) {
  m[1] = uint(x.approval_id);
  m[2] = boolean(x.allow);
  m[3] = boolean(x.remember);
}
void encode(BodyMap&, const Conversational::Interrupt&) {}
void encode(BodyMap& m, const Conversational::NewConversation& x) {
  if (!x.topic.empty()) m[1] = text(x.topic);
}
void encode(BodyMap& m, const Conversational::ListConversations& x) { m[1] = uint(x.request_id); }
void encode(BodyMap& m, const Conversational::ConversationList& x) {
  m[1] = uint(x.request_id);
  m[2] = records(x.conversation);
}
void encode(BodyMap& m, const Conversational::CancelQueuedPrompt& x) { m[1] = uint(x.request_id); }

Result<Conversational> decode_conversational(std::uint64_t kind, const BodyMap& m) {
  using C = Conversational;
  switch (kind) {
    case 1:
      return C(C::Attach{optional_id(m, 1), defaulted_u64(m, 2)});
    case 2: {
      Bytes id = TARVO_TRY(take_bytes(m, 1));
      // Attached must say which conversation it speaks of, so a wrong length is an error here and
      // not an absent id as in Attach. It also protects the copy of 16 bytes below.
      if (id.size() != 16) return Error("id Konverzace nemá 16 B");
      C::Attached x;
      std::copy_n(id.begin(), 16, x.conversation.begin());
      x.last_seq = TARVO_TRY(take_u64(m, 2));
      x.caught_up = bool_flag(m, 3);
      return C(std::move(x));
    }
    case 3: {
      Event e;
      e.seq = TARVO_TRY(take_u64(m, 1));
      std::uint64_t number = TARVO_TRY(take_u64(m, 2));
      // The whole map is passed on, not a nested one. Only the sequence number and the kind are
      // required; from here on nothing in the event can fail the message.
      e.kind = EventKind::from_map(number, m);
      return C(std::move(e));
    }
    case 4: {
      C::Prompt x;
      x.text = TARVO_TRY(take_text(m, 1));
      x.attachment_count = defaulted_u32(m, 2);
      x.request_id = defaulted_u32(m, 3);
      x.plan = int_flag(m, 4);
      x.model = defaulted_text(m, 5);
      x.effort = defaulted_text(m, 6);
      return C(std::move(x));
    }
    case 5: {
      C::PromptChunk x;
      x.request_id = TARVO_TRY(take_u32(m, 1));
      // The order and the data have no default: a chunk without its place or its bytes could not
      // be put together with the others of its request.
      x.order = TARVO_TRY(take_u32(m, 2));
      x.data = TARVO_TRY(take_bytes(m, 3));
      x.end = bool_flag(m, 4);
      return C(std::move(x));
    }
    case 6: {
      C::ApprovalDecision x;
      x.approval_id = TARVO_TRY(take_u32(m, 1));
      x.allow = bool_flag(m, 2);
      x.remember = bool_flag(m, 3);
      return C(x);
    }
    case 7:
      return C(C::Interrupt{});
    case 8:
      return C(C::NewConversation{defaulted_text(m, 1)});
    case 9:
      return C(C::ListConversations{TARVO_TRY(take_u32(m, 1))});
    case 10: {
      C::ConversationList x;
      x.request_id = TARVO_TRY(take_u32(m, 1));
      // The array itself is required here, whereas a Welcome without its list of conversations is
      // accepted. In both, one bad summary refuses the message.
      auto items = TARVO_TRY(take_array(m, 2));
      x.conversation = TARVO_TRY(strict_list<ConversationSummary>(items));
      return C(std::move(x));
    }
    case 11:
      return C(C::CancelQueuedPrompt{TARVO_TRY(take_u32(m, 1))});
    default:
      return Error::format("neznámý typ zprávy Konverzace {}", kind);
  }
}

void fields(Dbg& d, const Conversational::Attach& x) {
  d.f("conversation", x.conversation).f("after_seq", x.after_seq);
}
void fields(Dbg& d, const Conversational::Attached& x) {
  d.f("conversation", x.conversation).f("last_seq", x.last_seq).f("caught_up", x.caught_up);
}
void fields(Dbg&, const Event&) {}  // handled in debug()
void fields(Dbg& d, const Conversational::Prompt& x) {
  d.f("text", x.text)
      .f("attachment_count", x.attachment_count)
      .f("request_id", x.request_id)
      .f("plan", x.plan)
      .f("model", x.model)
      .f("effort", x.effort);
}
void fields(Dbg& d, const Conversational::PromptChunk& x) {
  d.f("request_id", x.request_id).f("order", x.order).f("data", x.data).f("end", x.end);
}
void fields(Dbg& d, const Conversational::ApprovalDecision& x) {
  d.f("approval_id", x.approval_id).f("allow", x.allow).f("remember", x.remember);
}
void fields(Dbg&, const Conversational::Interrupt&) {}
void fields(Dbg& d, const Conversational::NewConversation& x) { d.f("topic", x.topic); }
void fields(Dbg& d, const Conversational::ListConversations& x) { d.f("request_id", x.request_id); }
void fields(Dbg& d, const Conversational::ConversationList& x) {
  d.f("request_id", x.request_id).f("conversation", x.conversation);
}
void fields(Dbg& d, const Conversational::CancelQueuedPrompt& x) {
  d.f("request_id", x.request_id);
}

}  // namespace

Conversational::Conversational() : v(Attach{}) {}

Result<Bytes> Conversational::to_frame() const {
  BodyMap m;
  std::visit([&](const auto& x) { encode(m, x); }, v);
  return frame_of(kind(), m);
}

Result<Conversational> Conversational::from_body(std::uint64_t kind,
                                                 std::span<const std::uint8_t> body) {
  BodyMap m = TARVO_TRY(frame::read_map(body));
  return decode_conversational(kind, m);
}

std::string Conversational::debug() const {
  // An event prints as its sequence number with the nested kind, a form the flat list of fields
  // cannot give. It has to be caught before the name table is used.
  if (const auto* e = std::get_if<Event>(&v)) return e->debug();
  Dbg d(kConversationalNames[v.index()]);
  std::visit([&](const auto& x) { fields(d, x); }, v);
  return d.done();
}

// ---------------------------------------------------------------------------
// Documents

namespace {

// In the order of the variant, which is not the order of the kinds: DocWriteResult is last here,
// at index 14, and has kind 12. It must be indexed by the variant's index, not by kind() - 1.
constexpr std::array<std::string_view, 15> kDocumentNames = {
    "MirrorHello",   "MirrorUpToDate", "NodeRequest", "Node",          "DocRequest",
    "DocChunk",      "DocEnd",         "MirrorAck",   "MirrorChanged", "DocWrite",
    "DocWriteChunk", "DocMkdir",       "DocDelete",   "DocError",      "DocWriteResult"};

/// Frame kind of the variant at `index`: the last four run in reverse.
constexpr std::uint64_t document_kind(std::size_t index) {
  // Index 10, DocWriteChunk, gives 11. From there the numbers run down: index 11, DocMkdir, gives
  // 15, 12 gives 14, 13 gives 13, and 14, DocWriteResult, gives 12. The cases in decode_document
  // use these numbers.
  return index < 11 ? index + 1 : 26 - index;
}

using D = DocumentMsg;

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
// FrameParts::doc_chunk builds this same body by hand. A change to the keys or their order has to
// be made in both places, and in the decoder.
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
// FrameParts::doc_write_chunk writes the same two keys around its data, so both have to change
// together.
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
  // The hash is written whatever the code says, because the decoder demands 32 bytes under this
  // key for a failed write too.
  m[3] = bytes(x.hash);
}

// The cases are numbered by frame kind, so the last four appear in the reverse of their order in
// the name table and the variant.
Result<DocumentMsg> decode_document(std::uint64_t kind, const BodyMap& m) {
  switch (kind) {
    case 1:
      return D(D::MirrorHello{TARVO_TRY(hash_from(m, 1))});
    case 2:
      return D(D::MirrorUpToDate{});
    case 3:
      return D(D::NodeRequest{TARVO_TRY(take_text(m, 1))});
    case 4: {
      D::Node x;
      x.path = TARVO_TRY(take_text(m, 1));
      auto items = TARVO_TRY(take_array(m, 2));
      // One item that does not decode refuses the whole Node. A listing with silent gaps would
      // look like a directory in which files are missing.
      x.items = TARVO_TRY(strict_list<Item>(items));
      return D(std::move(x));
    }
    case 5: {
      D::DocRequest x;
      x.path = TARVO_TRY(take_text(m, 1));
      x.hash = TARVO_TRY(hash_from(m, 2));
      // The offset is read with a default and not required, unlike the path and the hash, which
      // say what is being asked for.
      x.offset = defaulted_u64(m, 3);
      return D(std::move(x));
    }
    case 6: {
      D::DocChunk x;
      // Here the offset is required, as the chunk's bytes could not be placed without it.
      x.offset = TARVO_TRY(take_u64(m, 1));
      x.data = TARVO_TRY(take_bytes(m, 2));
      return D(std::move(x));
    }
    case 7: {
      D::DocEnd x;
      x.hash = TARVO_TRY(hash_from(m, 1));
      x.size = TARVO_TRY(take_u64(m, 2));
      return D(x);
    }
    case 8:
      return D(D::MirrorAck{TARVO_TRY(hash_from(m, 1))});
    case 9:
      return D(D::MirrorChanged{TARVO_TRY(hash_from(m, 1))});
    case 10: {
      D::DocWrite x;
      x.path = TARVO_TRY(take_text(m, 1));
      x.original_hash = TARVO_TRY(hash_from(m, 2));
      x.size = defaulted_u64(m, 3);
      return D(std::move(x));
    }
    case 11: {
      D::DocWriteChunk x;
      x.data = TARVO_TRY(take_bytes(m, 1));
      x.end = bool_flag(m, 2);
      return D(std::move(x));
    }
    case 12: {
      D::DocWriteResult x;
      x.code = TARVO_TRY(take_u32(m, 1));
      x.description = defaulted_text(m, 2);
      x.hash = TARVO_TRY(hash_from(m, 3));
      return D(std::move(x));
    }
    case 13:
      return D(D::DocError{TARVO_TRY(take_u32(m, 1)), defaulted_text(m, 2)});
    case 14: {
      D::DocDelete x;
      x.path = TARVO_TRY(take_text(m, 1));
      x.hash = TARVO_TRY(hash_from(m, 2));
      return D(std::move(x));
    }
    case 15:
      return D(D::DocMkdir{TARVO_TRY(take_text(m, 1))});
    default:
      return Error::format("neznámý typ zprávy Dokumentů {}", kind);
  }
}

void fields(Dbg& d, const D::MirrorHello& x) { d.f("root_hash", x.root_hash); }
void fields(Dbg&, const D::MirrorUpToDate&) {}
void fields(Dbg& d, const D::NodeRequest& x) { d.f("path", x.path); }
void fields(Dbg& d, const D::Node& x) { d.f("path", x.path).f("items", x.items); }
void fields(Dbg& d, const D::DocRequest& x) {
  d.f("path", x.path).f("hash", x.hash).f("offset", x.offset);
}
// The data is a byte string, so only its length is printed, however large the chunk is.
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

DocumentMsg::DocumentMsg() : v(MirrorHello{}) {}

// The index cannot serve directly as the kind, since the two part ways after the eleventh
// alternative.
std::uint64_t DocumentMsg::kind() const { return document_kind(v.index()); }

Result<Bytes> DocumentMsg::to_frame() const {
  BodyMap m;
  std::visit([&](const auto& x) { encode(m, x); }, v);
  return frame_of(kind(), m);
}

Result<DocumentMsg> DocumentMsg::from_body(std::uint64_t kind, std::span<const std::uint8_t> body) {
  BodyMap m = TARVO_TRY(frame::read_map(body));
  return decode_document(kind, m);
}

std::string DocumentMsg::debug() const {
  Dbg d(kDocumentNames[v.index()]);
  std::visit([&](const auto& x) { fields(d, x); }, v);
  return d.done();
}

// ---------------------------------------------------------------------------
// Frames built in place

namespace {

/// Appends a CBOR head (shortest form) at `out`; returns the bytes written.
std::size_t put_cbor_head(std::uint8_t major, std::uint64_t arg, std::uint8_t* out) {
  // The major type fills the top three bits of the first byte. The low five hold the argument
  // itself up to 23, or 24 to 27 to say that 1, 2, 4 or 8 bytes follow. Major 0 with 300 gives 19
  // 01 2C, and major 2 with 65536 gives 5A 00 01 00 00.
  const auto m = static_cast<std::uint8_t>(major << 5);
  int bytes = 0;
  std::uint8_t first = 0;
  if (arg < 24) first = static_cast<std::uint8_t>(m | arg);
  else if (arg <= 0xFF) first = m | 24, bytes = 1;
  else if (arg <= 0xFFFF) first = m | 25, bytes = 2;
  else if (arg <= 0xFFFFFFFF) first = m | 26, bytes = 4;
  else first = m | 27, bytes = 8;
  out[0] = first;
  // The highest byte goes first: with two bytes, the shifts are 8 and then 0.
  for (int i = 0; i < bytes; ++i) out[1 + i] = static_cast<std::uint8_t>(arg >> (8 * (bytes - 1 - i)));
  return std::size_t(1 + bytes);
}

/// Appends a varint (the shortest form; the value fits 62 bits here).
std::size_t put_varint(std::uint64_t v, std::uint8_t* out) {
  // The top two bits of the first byte tell the length, which leaves 6, 14, 30 or 62 bits for the
  // value; hence the limits 64, 16384 and 1073741824.
  int len = v < 64 ? 1 : v < 16384 ? 2 : v < 1073741824 ? 4 : 8;
  const std::uint8_t mark = len == 1 ? 0x00 : len == 2 ? 0x40 : len == 4 ? 0x80 : 0xC0;
  for (int i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (len - 1 - i)));
  // The limits above keep these two bits clear, so the mark can simply be added. 300 takes two
  // bytes, 01 2C, and becomes 41 2C.
  out[0] |= mark;
  return std::size_t(len);
}

/// Parts of a frame of `kind` whose body is `body_head`, the data, then `tail`.
FrameParts parts_of(std::uint64_t kind, const std::uint8_t* body_head, std::size_t body_head_size,
                    std::size_t data_size, std::span<const std::uint8_t> tail) {
  FrameParts p;
  // The length covers the body alone: the bytes before the data, the data and the tail, but not
  // the kind that follows the length in the frame.
  const std::uint64_t body = body_head_size + data_size + tail.size();
  // The head holds the length, the kind and the start of the body in a row. For a chunk of 5 bytes
  // at offset 0 it is 0A 06 A2 01 00 02 45: length 10, kind 6, then five bytes of body that end
  // just where the data begins.
  std::size_t n = put_varint(body, p.head.data());
  n += put_varint(kind, p.head.data() + n);
  std::memcpy(p.head.data() + n, body_head, body_head_size);
  p.head_size = n + body_head_size;
  // Most frames have no tail, and an empty span may point nowhere.
  if (!tail.empty()) std::memcpy(p.tail.data(), tail.data(), tail.size());
  p.tail_size = tail.size();
  return p;
}

}  // namespace

// Takes only the size of the data, never the data itself. The caller puts exactly that many bytes
// behind the head, or the lengths already written in it are wrong.
FrameParts FrameParts::doc_chunk(std::uint64_t offset, std::size_t size) {
  // {1: offset, 2: bytes}: the keys in ascending order, as `write_map` writes them.
  std::uint8_t body[24];
  std::size_t n = 0;
  // A2 opens a map of two pairs, and the single bytes 01 and 02 are its keys. With two heads of at
  // most 9 bytes, the body start is at most 21 bytes long and fits the array.
  body[n++] = 0xA2;
  body[n++] = 0x01;
  n += put_cbor_head(0, offset, body + n);
  body[n++] = 0x02;
  n += put_cbor_head(2, size, body + n);
  // The argument is the index in the variant, not the kind: index 5 is DocChunk and gives kind 6.
  return parts_of(document_kind(5), body, n, size, {});
}

// Here the data is the first value in the map, so the second pair has to follow it as a tail. For
// 3 bytes with `end` set, the frame is 08 0B A2 01 43, the data, then 02 F5.
FrameParts FrameParts::doc_write_chunk(std::size_t size, bool end) {
  // {1: bytes, 2: end}
  std::uint8_t body[16];
  std::size_t n = 0;
  body[n++] = 0xA2;
  body[n++] = 0x01;
  n += put_cbor_head(2, size, body + n);
  // F5 and F4 are the CBOR booleans true and false, the form that boolean() gives the same field
  // in the ordinary encoder.
  const std::uint8_t tail[2] = {0x02, std::uint8_t(end ? 0xF5 : 0xF4)};
  return parts_of(document_kind(10), body, n, size, tail);
}

// The buffer has room for the largest head, then the data, then 2 bytes for the longest tail, the
// one from doc_write_chunk. The data always starts at the same place, whatever the length of the
// head.
InPlaceFrame::InPlaceFrame(std::size_t max_data)
    : buf_(FrameParts::kHeadRoom + max_data + 2), max_data_(max_data) {}

// The data must already lie in its place in the buffer, and `size` must be the one the parts were
// made for and at most the maximum given to the constructor. The span returned points into the
// buffer, so it is good until the buffer is used for the next frame or goes away.
std::span<const std::uint8_t> InPlaceFrame::frame(const FrameParts& parts, std::size_t size) {
  std::uint8_t* data = buf_.data() + FrameParts::kHeadRoom;
  // The head is laid down so that it ends where the data starts. A head of 7 bytes begins 7 bytes
  // before the data, and the room in front of it stays unused. This way the data never has to be
  // moved.
  std::uint8_t* start = data - parts.head_size;
  std::memcpy(start, parts.head.data(), parts.head_size);
  std::memcpy(data + size, parts.tail.data(), parts.tail_size);
  return {start, parts.head_size + size + parts.tail_size};
}

// ---------------------------------------------------------------------------
// Preview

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
  switch (kind) {
    case 1: {
      std::uint64_t port = TARVO_TRY(take_u64(m, 1));
      // Checked before the cast to 16 bits, which would turn 65616 into port 80.
      if (port > kU16Max) return Error("klíč 1 není kladné celé číslo");
      return PreviewMsg(PreviewOpen{static_cast<std::uint16_t>(port)});
    }
    case 2:
      return PreviewMsg(PreviewOpened{});
    case 3:
      return PreviewMsg(PreviewRejected{TARVO_TRY(take_u32(m, 1)), defaulted_text(m, 2)});
    default:
      return Error::format("neznámý typ zprávy Náhledu {}", kind);
  }
}

std::string PreviewMsg::debug() const {
  return std::visit(
      Overloaded{
          [](const PreviewOpen& x) { return Dbg("PreviewOpen").f("port", x.port).done(); },
          [](const PreviewOpened&) { return std::string("PreviewOpened"); },
          [](const PreviewRejected& x) {
            return Dbg("PreviewRejected").f("code", x.code).f("description", x.description).done();
          },
      },
      v);
}

// ---------------------------------------------------------------------------
// Pairing code

namespace {

// The character at index n stands for the six bits of value n. sextet() holds the same mapping in
// reverse, so the two must change together.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url(std::span<const std::uint8_t> in) {
  std::string out;
  // This is 4/3 of the input rounded up, the exact length without padding: 1 byte gives 2
  // characters, 2 give 3, and 3 give 4.
  out.reserve((in.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make 24 bits, cut into four groups of six from the top. FF EE DD gives 63, 62,
    // 59 and 29, which is written as _-7d.
    std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = in.size() - i;
  // A single byte left over takes two characters, the second with its low four bits zero: FF
  // becomes _w. No padding is added, and the decoder works out the remainder from the number of
  // characters.
  if (rest == 1) {
    std::uint32_t n = in[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    // Two bytes left over take three characters, the last with its low two bits zero.
    std::uint32_t n = (in[i] << 16) | (in[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

/// Unpadded base64url; the unused low bits of a final group are not checked
/// and a lone final character yields nothing.
std::optional<Bytes> from_base64url(std::string_view in) {
  Bytes out;
  out.reserve(in.size() * 3 / 4 + 1);
  std::uint32_t acc = 0;
  int have = 0;
  for (unsigned char c : in) {
    int s = sextet(c);
    // The padding sign = is not in the alphabet, so a padded text is refused like one with a
    // foreign character.
    if (s < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(s);
    // Four characters give 24 bits, hence three whole bytes. The casts keep the low 8 bits of each
    // shifted value, and the collector starts again from zero.
    if (++have == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (have == 2) {
    // Two characters hold 12 bits, of which the top 8 are the byte: _w collects to FF0 and gives
    // back FF.
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (have == 3) {
    // Three characters hold 18 bits: two bytes and 2 spare bits at the bottom, which the shift by
    // 2 drops.
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

/// Length of the Unicode White_Space character encoded at the start of `s`
/// in UTF-8, or 0.
std::size_t white_space_at(std::string_view s) {
  std::size_t n = utf8::sequence_length(s, 0);
  // A length of 0 stops the test before decode() is called on bytes that are no valid character.
  // Such a byte is not white space, so it stays in the code and is refused later by the alphabet.
  return n && utf8::is_white_space(*utf8::decode(s, 0, n)) ? n : 0;
}

}  // namespace

// The map is the same kind that message bodies use, but without a frame around it: there is no
// length and no kind, just the prefix and the text form. decode() recognises the code by that
// prefix.
Result<std::string> PairingCode::encode() const {
  BodyMap m;
  m[1] = uint(version);
  m[2] = text(server_fingerprint);
  m[3] = text(address);
  m[4] = bytes(secret);
  m[5] = bytes(token);
  m[6] = uint(expires_unix);
  m[7] = text(server_name);
  m[8] = text(service_fingerprint);
  Bytes body = TARVO_TRY(frame::write_map(m));
  return std::string(kPairingPrefix) + base64url(body);
}

Result<PairingCode> PairingCode::decode(std::string_view input) {
  std::string compact;
  compact.reserve(input.size());
  // White space is removed everywhere, even inside the prefix, so a code that was broken over
  // several lines or copied with spaces still reads. It may take several bytes, which is why the
  // step is the length found and not 1.
  for (std::size_t i = 0; i < input.size();) {
    std::size_t ws = white_space_at(input.substr(i));
    if (ws) {
      i += ws;
    } else {
      compact += input[i++];
    }
  }
  std::string_view rest(compact);
  // Compared only after the white space is gone, and exactly, upper and lower case included.
  if (!rest.starts_with(kPairingPrefix)) return Error("párovací kód nemá očekávané schéma");
  rest.remove_prefix(kPairingPrefix.size());
  auto body = from_base64url(rest);
  if (!body) return Error("nepovolený znak v párovacím kódu");
  BodyMap m = TARVO_TRY(frame::read_map(*body));
  PairingCode code;
  // The version field is 32 bits wide: a larger value is refused, not cut.
  code.version = TARVO_TRY(take_u32(m, 1));
  code.server_fingerprint = TARVO_TRY(take_text(m, 2));
  code.address = TARVO_TRY(take_text(m, 3));
  code.secret = TARVO_TRY(take_bytes(m, 4));
  code.token = TARVO_TRY(take_bytes(m, 5));
  // The time is only read here; decoding does not compare it with the clock, so an expired code
  // decodes like a fresh one and the caller has to check.
  code.expires_unix = TARVO_TRY(take_u64(m, 6));
  // The server's name is the one field that may be missing. Each of the others ends the decoding
  // when it is absent or of the wrong type.
  code.server_name = defaulted_text(m, 7);
  code.service_fingerprint = TARVO_TRY(take_text(m, 8));
  return code;
}

}  // namespace kernel::messages
