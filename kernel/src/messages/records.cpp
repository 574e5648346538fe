// The records nested in bodies (strict and lenient decoders) and the git
// operation carried in a body map.
#include "kernel/src/messages/codec.hpp"

namespace kernel::messages {

using namespace codec;

namespace codec {

// Each put overload appends to `out` and leaves what is already there, so the text of several
// records can be built up in one string. The labels are debug output only; from_value and the
// lenient readers below never parse them.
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
  // The variant's index picks the row of kKinds, so the rows must stand in the same order as the
  // variant's alternatives. write_into and from_map lean on the same order.
  Dbg d(GitOperation::kKinds[v.v.index()].name);
  std::visit(Overloaded{
                 [&](const GitOperation::SwitchBranch& x) { d.f("branch", x.branch); },
                 [&](const GitOperation::AbortMerge&) {},
                 [&](const GitOperation::Commit& x) {
                   d.f("message", x.message).f("paths", x.paths);
                 },
             },
             v.v);
  out += d.done();
}

}  // namespace codec

// ---------------------------------------------------------------------------
// Records

Value ConversationSummary::to_value() const {
  // The fields carry no keys: from_value finds them by position, so this order is the format. A
  // new field can only go at the end, and a reader must then accept arrays that lack it.
  return Value::array({bytes(id), text(name), uint(last_seq), uint(updated_unix), text(topic),
                       uint(running_since_unix)});
}

Result<ConversationSummary> ConversationSummary::from_value(const Value& value) {
  if (!value.is_array()) return Error("souhrn Konverzace není pole");
  const auto& a = value.as_array();
  // Six elements are written but four are enough: topic and running_since_unix, at 4 and 5, may be
  // absent. The check also has to come before the indexing below, which assumes that elements 0 to
  // 3 exist.
  if (a.size() < 4) return Error("souhrn Konverzace má málo prvků");
  if (!a[0].is_bytes()) return Error("id není bajty");
  if (!a[1].is_text()) return Error("název není text");
  if (!a[2].is_integer() || !a[3].is_integer()) return Error("seq nebo čas není číslo");
  // The copy below reads exactly 16 bytes, so a shorter id must be refused first; a longer one is
  // refused too, not cut.
  if (a[0].as_bytes().size() != 16) return Error("id Konverzace nemá 16 B");
  ConversationSummary s;
  std::copy_n(a[0].as_bytes().begin(), 16, s.id.begin());
  s.name = a[1].as_text();
  // The bound is the largest 64-bit number, so no value that fits the field is too big; an error
  // from ranged ends the decoding.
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
  // An integer need not be unsigned: -1 passes the check above, but as_unsigned must not be asked
  // for it. It becomes nullopt here and gets the same error as a number outside ItemKind.
  const auto kind = a[1].is_unsigned() ? enumerator<ItemKind>(a[1].as_unsigned()) : std::nullopt;
  if (!kind) return Error("neznámý druh položky");
  if (!a[2].is_bytes()) return Error("otisk nejsou bajty");
  if (!a[3].is_integer()) return Error("velikost není číslo");
  if (a[2].as_bytes().size() != 32) return Error("otisk nemá 32 B");
  Item item;
  item.name = a[0].as_text();
  item.kind = *kind;
  std::copy_n(a[2].as_bytes().begin(), 32, item.hash.begin());
  item.size = TARVO_TRY(ranged(a[3], std::numeric_limits<std::uint64_t>::max()));
  // Both flags lie past the four required elements, so a four-element item still decodes. They are
  // written with boolean and read with bool_flag_at, unlike Branch's flag, which travels as
  // int_bool.
  item.not_expanded = bool_flag_at(a, 4);
  item.not_transferred = bool_flag_at(a, 5);
  return item;
}

Value PreviewTarget::to_value() const {
  // The inner array is written even when there are no extra ports, because from_value refuses a
  // target without a third element.
  cbor::Array extra;
  extra.reserve(extra_ports.size());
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
  // The range is checked before the cast narrows the number: 70000 is refused, where the cast
  // alone would turn it into port 4464.
  t.port = static_cast<std::uint16_t>(TARVO_TRY(ranged(a[1], kU16Max)));
  // One bad extra port refuses the whole target. Repeats, and a port equal to the main one, are
  // kept here; all_ports drops them.
  for (const auto& e : a[2].as_array()) {
    if (!e.is_integer()) return Error("port není číslo");
    t.extra_ports.push_back(static_cast<std::uint16_t>(TARVO_TRY(ranged(e, kU16Max))));
  }
  return t;
}

std::vector<std::uint16_t> PreviewTarget::all_ports() const {
  // The main port comes first, then the extras in their own order, each port once: port 3000 with
  // extras 3001, 3000, 3001 gives 3000, 3001. The search is linear for each port, which suits
  // short lists.
  std::vector<std::uint16_t> out{port};
  for (auto p : extra_ports)
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  return out;
}

Value Branch::to_value() const {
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
  // The result points into `value` and copies nothing, so it must not outlive it. Emptiness is
  // tested before element 0 is touched.
  if (!value.is_array()) return nullptr;
  const auto& a = value.as_array();
  if (a.empty() || !a[0].is_text()) return nullptr;
  return &a;
}
}  // namespace

// Only a missing or non-text name loses the record, and then as nullopt with no error text. The
// other fields fall back one by one, so an array holding just "main" still gives a branch, with
// time 0.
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
  // An absent kind is mapped as number 0. Unlike Item's kind, the result is assigned directly, so
  // no kind number can refuse the record.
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

void GitOperation::write_into(BodyMap& map) const {
  // Key 1 carries the number from the table, not the variant's index. The other keys are not
  // shared between operations: 2 is the branch, 3 and 4 the commit's message and paths. Keys
  // already in the map that this operation does not set stay as they were.
  map[1] = uint(kKinds[v.index()].kind);
  std::visit(Overloaded{
                 [&](const SwitchBranch& x) { map[2] = text(x.branch); },
                 [&](const AbortMerge&) {},
                 [&](const Commit& x) {
                   map[3] = text(x.message);
                   map[4] = texts(x.paths);
                 },
             },
             v);
}

namespace {

using G = GitOperation;

// Each reads the fields of one operation; the table picks which by key 1.
Result<G::SwitchBranch> decode(Alt<G::SwitchBranch>, const BodyMap& map) {
  return G::SwitchBranch{TARVO_TRY(take_text(map, 2))};
}
Result<G::AbortMerge> decode(Alt<G::AbortMerge>, const BodyMap&) { return G::AbortMerge{}; }
Result<G::Commit> decode(Alt<G::Commit>, const BodyMap& map) {
  G::Commit c;
  c.message = TARVO_TRY(take_text(map, 3));
  // A failed read of the message refuses the operation, while the paths are taken as text_list
  // gives them, with no error to pass on.
  c.paths = text_list(map, 4);
  return c;
}

}  // namespace

// Key 1 is looked up in kKinds, the row's index selects the variant's alternative, and the type of
// `alt` selects the decode overload above. A new operation therefore needs a row at the matching
// index, a decode overload and a branch in both visits.
Result<GitOperation> GitOperation::from_map(const BodyMap& map) {
  std::uint64_t which = TARVO_TRY(take_u64(map, 1));
  auto index = kind_index(kKinds, which);
  if (!index) return Error::format("neznámá git operace {}", which);
  return with_alternative<Variant>(*index, [&](auto alt) -> Result<GitOperation> {
    return GitOperation(TARVO_TRY(decode(alt, map)));
  });
}

}  // namespace kernel::messages
