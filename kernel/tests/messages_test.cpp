// Message families: exact frame bytes, round trips of every message, the way
// each kind of field is read, and the decoders' error texts.
#include "kernel/src/messages/messages.hpp"

#include "kernel/tests/support/hex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace kernel::messages;
using kernel::cbor::Value;
using kernel::frame::read_frame;
using kernel::frame::read_map;
using kernel::frame::write_map;

constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

using tarvo_test::hex;

Value u(std::uint64_t x) { return Value::uint(x); }
Value t(std::string s) { return Value::text(std::move(s)); }
// The default fill of 7 is why decoded byte fields below are compared with Bytes(n, 7) or a hash
// filled with sevens.
Value b(std::size_t n, std::uint8_t fill = 7) { return Value::bytes(Bytes(n, fill)); }
Value arr(kernel::cbor::Array a) { return Value::array(std::move(a)); }

// Encodes only the body, without the length and kind that start a frame, so a test can pair any
// map with any kind number in from_body.
Bytes body(const BodyMap& m) { return write_map(m).value(); }

// Bytes climb from the seed and wrap at 256, so hash(1) is 1, 2, up to 32. Since neighbouring
// bytes differ, a shifted or reordered copy would not compare equal.
Hash hash(std::uint8_t seed) {
  Hash h;
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(seed + i);
  return h;
}
// Starts at three times the seed and climbs by one: conv_id(1) begins 3, 4, 5.
ConversationId conv_id(std::uint8_t seed) {
  ConversationId id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed * 3 + i);
  return id;
}

/// Keys of the body of a message's frame.
template <class M>
std::vector<std::uint64_t> keys_of(const M& msg) {
  auto bytes = msg.to_frame().value();
  // read_frame returns an optional around a result, hence two value() calls: the first needs a
  // whole frame to be present, the second needs it to be well formed.
  auto frame = read_frame(bytes).value().value();
  std::vector<std::uint64_t> keys;
  BodyMap map = read_map(frame.body).value();
  for (const auto& [k, v] : map) keys.push_back(k);
  return keys;
}

// Decodes a body that is expected to be accepted. On an error the test is marked failed and a
// default M is returned, so the caller can go on to its comparisons without unwrapping a failed
// result. The error text is formatted only on failure, because gtest evaluates streamed messages
// only then.
template <class M>
M decode_ok(std::uint64_t kind, const BodyMap& m) {
  auto r = M::from_body(kind, body(m));
  EXPECT_TRUE(r.ok()) << fmt::format("{:#}", r.error());
  return r.ok() ? *r : M();
}

// ---------------------------------------------------------------------------
// Exact bytes

TEST(MessageBytes, RepresentativeFramesOfEachFamily) {
  struct Case {
    std::string name;
    kernel::Result<Bytes> frame;
    std::string expected;
  };
  Bytes zeros32(32, 0);
  // Each round adds a leading space, so the 32 zero bytes can be appended straight after the "58
  // 20" head, which announces a byte string of 32 bytes.
  std::string zero_hex;
  for (int i = 0; i < 32; ++i) zero_hex += " 00";
  // Each frame is the body's length, the kind, then the body as a CBOR map. In "01 08 A0" the body
  // is one byte, the kind is 8 and A0 is an empty map. The length leaves out itself and the kind:
  // Hello starts with 09 and has nine bytes after its kind 01. In the PreviewOpen row, 3000 is
  // 0x0BB8 and takes the three bytes 19 0B B8.
  std::vector<Case> cases = {
      {"Ping", Control(Control::Ping{}).to_frame(), "01 08 A0"},
      {"Pong", Control(Control::Pong{}).to_frame(), "01 09 A0"},
      {"GitBranchesRequest", Control(Control::GitBranchesRequest{}).to_frame(), "01 0C A0"},
      {"Hello", Control(Control::Hello{1, 0, "", {}, {}, 0}).to_frame(),
       "09 01 A4 01 01 02 00 05 00 06 60"},
      {"Welcome",
       Control(Control::Welcome{1, 0, 5, LinkKind::Direct, AgentState::Idle, {}, {}}).to_frame(),
       "0D 02 A6 01 01 02 00 03 01 04 80 05 05 06 01"},
      {"ClientState", Control(Control::ClientState{true}).to_frame(), "03 15 A1 01 01"},
      {"GitBranches",
       Control(Control::GitBranches{{Branch{"m", true, 0, 0, 0}}, TreeState::Clean, {}}).to_frame(),
       "0E 0D A3 01 81 85 61 6D 01 00 00 00 02 01 03 80"},
      {"Prompt", Conversational(Conversational::Prompt{"hi", 0, 0, false, "", ""}).to_frame(),
       "0B 04 A4 01 62 68 69 02 00 03 00 04 00"},
      {"Interrupt", Conversational(Conversational::Interrupt{}).to_frame(), "01 07 A0"},
      {"Event TextDelta", Conversational(Event{1, EventKind::TextDelta{"a"}}).to_frame(),
       "08 03 A3 01 01 02 02 0A 61 61"},
      {"Event ToolFinished -1",
       Conversational(Event{2, EventKind::ToolFinished{-1, ""}}).to_frame(),
       "09 03 A4 01 02 02 04 0A 20 0B 60"},
      {"MirrorUpToDate", DocumentMsg(DocumentMsg::MirrorUpToDate{}).to_frame(), "01 02 A0"},
      {"DocMkdir", DocumentMsg(DocumentMsg::DocMkdir{"a"}).to_frame(), "04 0F A1 01 61 61"},
      {"DocWriteResult", DocumentMsg(DocumentMsg::DocWriteResult{0, "", Hash{}}).to_frame(),
       "28 0C A3 01 00 02 60 03 58 20" + zero_hex},
      {"PreviewOpen", PreviewMsg(PreviewMsg::PreviewOpen{3000}).to_frame(), "05 01 A1 01 19 0B B8"},
      {"PreviewOpened", PreviewMsg(PreviewMsg::PreviewOpened{}).to_frame(), "01 02 A0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.frame.ok());
    // Both sides go through to_hex so that a mismatch prints as readable hex.
    EXPECT_EQ(kernel::frame::to_hex(*c.frame), kernel::frame::to_hex(hex(c.expected)));
  }
}

// ---------------------------------------------------------------------------
// Round trips: every message of every family, with non-trivial values

template <class M>
void expect_round_trips(const std::vector<M>& samples) {
  // Collects the variant index of each sample. Comparing the number of distinct indices with the
  // size of the variant at the end makes a newly added message fail until it gets a sample here.
  std::set<std::size_t> seen;
  for (const auto& msg : samples) {
    SCOPED_TRACE(msg.debug());
    seen.insert(msg.v.index());
    auto bytes = msg.to_frame();
    ASSERT_TRUE(bytes.ok());
    auto frame = read_frame(*bytes);
    ASSERT_TRUE(frame.has_value() && frame->ok());
    EXPECT_EQ((*frame)->kind, msg.kind());
    // used must cover the whole buffer, header included, or the next frame in a stream would be
    // read from the wrong place.
    EXPECT_EQ((*frame)->used, bytes->size());
    auto back = M::from_body((*frame)->kind, (*frame)->body);
    ASSERT_TRUE(back.ok()) << fmt::format("{:#}", back.error());
    EXPECT_EQ(*back, msg);
  }
  EXPECT_EQ(seen.size(), std::variant_size_v<typename M::Variant>) << "a message has no sample";
}

// Fills all six fields with non-default values, so a field dropped by either the encoder or the
// decoder breaks the equality.
ConversationSummary summary(std::uint8_t seed) {
  return {conv_id(seed), "Oprav přihlášení", 42, 1700000000, "téma", 1700000100};
}

TEST(MessageRoundTrip, Control) {
  // Alternatives with optional parts appear both filled and empty where that changes the encoding,
  // such as Hello. The values reach past 32 bits (1 << 40, kU64Max) to catch a narrowing on the
  // way.
  std::vector<Control> samples = {
      Control::Hello{1, 2, "1.4.0", Bytes(32, 9), conv_id(1), kU64Max},
      Control::Hello{kU32Max, 0, "", {}, {}, 0},
      Control::Welcome{1,
                       0,
                       1700000000,
                       LinkKind::Relay,
                       AgentState::WaitingForApproval,
                       {summary(1), summary(2)},
                       {PreviewTarget{"web", 3000, {3001, 8080}}}},
      Control::Reject{4, "párovací token neplatí"},
      Control::ServerState{AgentState::Working, 3, 1700000000, 1ull << 40, "čte soubor", "ab"},
      Control::ConnectionInfo{LinkKind::Relay},
      Control::Error{13, "málo místa"},
      Control::Shutdown{"Server byl ukončen uživatelem"},
      Control::Ping{},
      Control::Pong{},
      Control::GitLogRequest{50},
      Control::GitLog{"main",
                      {Commit{"abc", {"p1", "p2"}, "Jana", 1700000000, "první\ndruhý", {"v1"}},
                       Commit{"def", {}, "", 0, "", {}}}},
      Control::GitBranchesRequest{},
      Control::GitBranches{
          {Branch{"main", true, 1700000000, 2, kU32Max}, Branch{"dev", false, 0, 0, 0}},
          TreeState::MergeState,
          {"a.txt", "b/c.md"}},
      Control::GitCommitRequest{"abc"},
      Control::GitCommit{"abc",
                         {FileChange{"a", ChangeKind::Added, 10, 0},
                          FileChange{"b", ChangeKind::Renamed, 1, kU32Max}},
                         7},
      Control::GitOperationRequest{GitOperation::SwitchBranch{"dev"}},
      Control::GitOperationRequest{GitOperation::AbortMerge{}},
      Control::GitOperationRequest{GitOperation::Commit{"zpráva", {"a", "b"}}},
      Control::GitOperationResult{true, "main", "hotovo", {"x.txt"}},
      Control::SkillsRequest{true, false},
      Control::SkillsState{{SkillState{"review", "3", SkillFileState::Outdated},
                            SkillState{"plan", "", SkillFileState::Changed}}},
      Control::PushToken{"tok", 2},
      Control::ClientState{false},
      Control::PushState{true, "ok"},
  };
  expect_round_trips(samples);
}

TEST(MessageRoundTrip, Conversational) {
  using C = Conversational;
  std::vector<C> samples = {
      C::Attach{conv_id(4), 17},
      C::Attach{{}, 0},
      C::Attached{conv_id(5), 99, true},
      Event{1, EventKind::TextDelta{"ahoj"}},
      C::Prompt{"udělej to", 2, 7, true, "opus", "high"},
      C::PromptChunk{7, 3, Bytes{1, 2, 3}, true},
      C::ApprovalDecision{5, true, true},
      C::Interrupt{},
      C::NewConversation{"nové"},
      C::NewConversation{""},
      C::ListConversations{8},
      C::ConversationList{9, {summary(3)}},
      C::ConversationList{10, {}},
      C::CancelQueuedPrompt{11},
  };
  expect_round_trips(samples);
}

TEST(MessageRoundTrip, EveryEventKindIsLossless) {
  // Includes both ends of the 32-bit signed exit value and two Unknown numbers, which must survive
  // a round trip with their number intact.
  std::vector<EventKind> kinds = {
      EventKind::PromptAccepted{"první\nřádek", kU32Max, 3},
      EventKind::PromptAccepted{"", 0, 0},
      EventKind::TextDelta{"🙂"},
      EventKind::ToolStarted{"Bash", "ls -la"},
      EventKind::ToolFinished{std::numeric_limits<std::int32_t>::min(), "out"},
      EventKind::ToolFinished{std::numeric_limits<std::int32_t>::max(), ""},
      EventKind::ApprovalRequest{kU32Max, "smazat?", kU64Max},
      EventKind::ApprovalResolved{4, true},
      EventKind::TurnFinished{"shrnutí"},
      EventKind::Interrupted{},
      EventKind::PromptDropped{"starý"},
      EventKind::SystemNote{"Agent spadl; Server ho spustil znovu."},
      EventKind::AgentError{11, "hostitel Agenta skončil"},
      EventKind::ConversationTopic{"téma"},
      EventKind::Unknown{13},
      EventKind::Unknown{0},
  };
  std::set<std::size_t> seen;
  std::uint64_t seq = 1;
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.debug());
    seen.insert(k.v.index());
    // Gives every event its own sequence number wide enough to need several bytes, from 1000003 up
    // to 16000048 for the sixteenth.
    Event e{seq++ * 1000003, k};
    auto bytes = Conversational(e).to_frame().value();
    auto frame = read_frame(bytes).value().value();
    auto back = Conversational::from_body(frame.kind, frame.body);
    ASSERT_TRUE(back.ok());
    // A fatal check, because the next line dereferences the pointer.
    ASSERT_NE(back->get_if<Event>(), nullptr);
    EXPECT_EQ(*back->get_if<Event>(), e);
  }
  EXPECT_EQ(seen.size(), std::variant_size_v<EventKind::Variant>);
}

TEST(MessageRoundTrip, Documents) {
  using D = DocumentMsg;
  // Node appears with entries and with an empty path and no entries, and DocEnd carries the
  // largest 64-bit value. Both directory and file items are present, with opposite flags.
  std::vector<D> samples = {
      D::MirrorHello{hash(1)},
      D::MirrorUpToDate{},
      D::NodeRequest{"docs"},
      D::Node{"docs",
              {Item{"a.md", ItemKind::File, hash(2), 12, false, true},
               Item{"sub", ItemKind::Directory, hash(3), 0, true, false}}},
      D::Node{"", {}},
      D::DocRequest{"a.md", hash(4), 65536},
      D::DocChunk{65536, Bytes(100, 0xab)},
      D::DocEnd{hash(5), kU64Max},
      D::MirrorAck{hash(6)},
      D::MirrorChanged{hash(7)},
      D::DocWrite{"a.md", hash(8), 12},
      D::DocWriteChunk{Bytes{1, 2}, true},
      D::DocMkdir{"nová složka"},
      D::DocDelete{"a.md", hash(9)},
      D::DocError{22, "nečitelné"},
      D::DocWriteResult{0, "", hash(10)},
      D::DocWriteResult{20, "změněno", hash(11)},
  };
  expect_round_trips(samples);
}

TEST(MessageRoundTrip, Preview) {
  expect_round_trips(std::vector<PreviewMsg>{
      PreviewMsg::PreviewOpen{65535},
      PreviewMsg::PreviewOpened{},
      PreviewMsg::PreviewRejected{30, "port není povolen"},
  });
}

TEST(MessageKinds, DocumentsLastFourRunInReverse) {
  EXPECT_EQ(DocumentMsg(DocumentMsg::DocWriteChunk{}).kind(), 11u);
  EXPECT_EQ(DocumentMsg(DocumentMsg::DocMkdir{}).kind(), 15u);
  EXPECT_EQ(DocumentMsg(DocumentMsg::DocDelete{}).kind(), 14u);
  EXPECT_EQ(DocumentMsg(DocumentMsg::DocError{}).kind(), 13u);
  EXPECT_EQ(DocumentMsg(DocumentMsg::DocWriteResult{}).kind(), 12u);
  // Kinds 12 and 13 both accept this same map, as 14 and 15 both accept the next one. Only the
  // kind number tells them apart, so swapping two numbers would decode without an error and give
  // the wrong message.
  BodyMap full{{1, u(0)}, {2, t("p")}, {3, b(32)}};
  BodyMap path{{1, t("p")}, {2, b(32)}};
  EXPECT_NE(decode_ok<DocumentMsg>(12, full).get_if<DocumentMsg::DocWriteResult>(), nullptr);
  EXPECT_NE(decode_ok<DocumentMsg>(13, full).get_if<DocumentMsg::DocError>(), nullptr);
  EXPECT_NE(decode_ok<DocumentMsg>(14, path).get_if<DocumentMsg::DocDelete>(), nullptr);
  EXPECT_NE(decode_ok<DocumentMsg>(15, path).get_if<DocumentMsg::DocMkdir>(), nullptr);
}

// Every kind number of each family, written out here apart from the codec:
// a message encodes to its number, and a frame of that number decodes to it.
struct KindRow {
  std::uint64_t kind;
  std::string name;
};

/// The first word of a debug form: the message's name.
std::string name_in(const std::string& debug) { return debug.substr(0, debug.find(' ')); }

/// Each alternative of `M` with its default (minimal) value.
template <class M>
std::vector<M> every_alternative() {
  // Expands the index sequence into one default-constructed message per variant alternative. Each
  // alternative must therefore be default constructible, and a new one joins these checks without
  // being listed.
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<M>{M(std::variant_alternative_t<I, typename M::Variant>{})...};
  }(std::make_index_sequence<std::variant_size_v<typename M::Variant>>{});
}

/// The rows name every message once; `unknown` are numbers no message has.
template <class M>
void expect_kinds(const std::vector<KindRow>& rows, std::vector<std::uint64_t> unknown) {
  std::set<std::string> named;
  for (const auto& msg : every_alternative<M>()) {
    // debug() gives either the bare name or the name, a space and the fields. For a bare name find
    // returns npos and substr keeps the whole string.
    const std::string name = name_in(msg.debug());
    SCOPED_TRACE(name);
    auto row =
        std::find_if(rows.begin(), rows.end(), [&](const KindRow& r) { return r.name == name; });
    // Must stop here on a miss, since row is dereferenced further down.
    ASSERT_NE(row, rows.end()) << "no row for this message";
    named.insert(name);
    auto bytes = msg.to_frame();
    ASSERT_TRUE(bytes.ok());
    auto frame = read_frame(*bytes);
    ASSERT_TRUE(frame.has_value() && frame->ok());
    EXPECT_EQ((*frame)->kind, row->kind);
    auto back = M::from_body(row->kind, (*frame)->body);
    ASSERT_TRUE(back.ok()) << fmt::format("{:#}", back.error());
    // Compares the alternative and its name rather than the full value; field contents are covered
    // by the round trips.
    EXPECT_EQ(back->v.index(), msg.v.index());
    EXPECT_EQ(name_in(back->debug()), name);
  }
  // The loop shows that every message has a row. Equal counts show the reverse, that no row is
  // left over.
  EXPECT_EQ(named.size(), rows.size()) << "a row names no message, or one twice";
  // The body is a valid empty map, so a refusal cannot come from malformed CBOR.
  for (std::uint64_t kind : unknown) {
    SCOPED_TRACE(fmt::format("kind {}", kind));
    EXPECT_FALSE(M::from_body(kind, body({})).ok());
  }
}

TEST(MessageKinds, EveryNumberOfEachFamily) {
  {
    SCOPED_TRACE("Control");
    // The numbers are written by hand so that renumbering in the codec fails here. The trailing
    // list takes the values on either side of the range, 0 and 23, and the largest possible one.
    expect_kinds<Control>({{1, "Hello"},
                           {2, "Welcome"},
                           {3, "Reject"},
                           {4, "ServerState"},
                           {5, "ConnectionInfo"},
                           {6, "Error"},
                           {7, "Shutdown"},
                           {8, "Ping"},
                           {9, "Pong"},
                           {10, "GitLogRequest"},
                           {11, "GitLog"},
                           {12, "GitBranchesRequest"},
                           {13, "GitBranches"},
                           {14, "GitCommitRequest"},
                           {15, "GitCommit"},
                           {16, "GitOperationRequest"},
                           {17, "GitOperationResult"},
                           {18, "SkillsRequest"},
                           {19, "SkillsState"},
                           {20, "PushToken"},
                           {21, "ClientState"},
                           {22, "PushState"}},
                          {0, 23, kU64Max});
  }
  {
    SCOPED_TRACE("Conversational");
    expect_kinds<Conversational>({{1, "Attach"},
                                  {2, "Attached"},
                                  {3, "Event"},
                                  {4, "Prompt"},
                                  {5, "PromptChunk"},
                                  {6, "ApprovalDecision"},
                                  {7, "Interrupt"},
                                  {8, "NewConversation"},
                                  {9, "ListConversations"},
                                  {10, "ConversationList"},
                                  {11, "CancelQueuedPrompt"}},
                                 {0, 12, kU64Max});
  }
  {
    SCOPED_TRACE("Documents");
    expect_kinds<DocumentMsg>({{1, "MirrorHello"},
                               {2, "MirrorUpToDate"},
                               {3, "NodeRequest"},
                               {4, "Node"},
                               {5, "DocRequest"},
                               {6, "DocChunk"},
                               {7, "DocEnd"},
                               {8, "MirrorAck"},
                               {9, "MirrorChanged"},
                               {10, "DocWrite"},
                               {11, "DocWriteChunk"},
                               {12, "DocWriteResult"},
                               {13, "DocError"},
                               {14, "DocDelete"},
                               {15, "DocMkdir"}},
                              {0, 16, kU64Max});
  }
  {
    SCOPED_TRACE("Preview");
    expect_kinds<PreviewMsg>({{1, "PreviewOpen"}, {2, "PreviewOpened"}, {3, "PreviewRejected"}},
                             {0, 4, kU64Max});
  }
}

TEST(MessageKinds, EveryEventNumber) {
  const std::vector<KindRow> events = {
      {1, "PromptAccepted"}, {2, "TextDelta"},        {3, "ToolStarted"},
      {4, "ToolFinished"},   {5, "ApprovalRequest"},  {6, "ApprovalResolved"},
      {7, "TurnFinished"},   {8, "Interrupted"},      {9, "PromptDropped"},
      {10, "SystemNote"},    {11, "AgentError"},      {12, "ConversationTopic"}};
  std::set<std::string> named;
  for (const auto& kind : every_alternative<EventKind>()) {
    // Unknown carries whatever number was received, so it has no row of its own.
    if (kind.get_if<EventKind::Unknown>()) continue;
    const std::string name = name_in(kind.debug());
    SCOPED_TRACE(name);
    auto row = std::find_if(events.begin(), events.end(),
                            [&](const KindRow& r) { return r.name == name; });
    ASSERT_NE(row, events.end()) << "no row for this event kind";
    named.insert(name);
    // All events share frame kind 3. The event's own number sits in the body under key 2, beside
    // the sequence number under key 1, so it is read from the map and not from the frame.
    auto frame = read_frame(Conversational(Event{1, kind}).to_frame().value()).value().value();
    BodyMap map = read_map(frame.body).value();
    EXPECT_EQ(map.at(2), u(row->kind));
    EXPECT_EQ(EventKind::from_map(row->kind, map).v.index(), kind.v.index());
  }
  // Counts names rather than alternatives, because Unknown was skipped.
  EXPECT_EQ(named.size(), events.size());
  // Unlike messages and git operations, an unrecognised event number is no error: from_map returns
  // Unknown holding that number.
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{13}, kU64Max})
    EXPECT_EQ(EventKind::from_map(n, {}), EventKind(EventKind::Unknown{n}));
}

TEST(MessageKinds, EveryGitOperationNumber) {
  const std::vector<KindRow> operations = {{1, "SwitchBranch"}, {2, "AbortMerge"}, {3, "Commit"}};
  std::set<std::string> named;
  for (const auto& op : every_alternative<GitOperation>()) {
    const std::string name = name_in(op.debug());
    SCOPED_TRACE(name);
    auto row = std::find_if(operations.begin(), operations.end(),
                            [&](const KindRow& r) { return r.name == name; });
    ASSERT_NE(row, operations.end()) << "no row for this operation";
    named.insert(name);
    // write_into adds to a map the caller provides, putting the operation's number under key 1,
    // where from_map looks for it.
    BodyMap map;
    op.write_into(map);
    EXPECT_EQ(map.at(1), u(row->kind));
    auto back = GitOperation::from_map(map);
    // This also needs default operations to write their empty texts: from_map reports an error
    // when SwitchBranch lacks key 2 or Commit lacks key 3.
    ASSERT_TRUE(back.ok()) << fmt::format("{:#}", back.error());
    EXPECT_EQ(back->v.index(), op.v.index());
  }
  EXPECT_EQ(named.size(), operations.size());
  // 0 and 4 lie just outside the known numbers 1 to 3, and each must give an error instead of a
  // fallback operation.
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{4}, kU64Max})
    EXPECT_FALSE(GitOperation::from_map({{1, u(n)}}).ok());
}

// ---------------------------------------------------------------------------
// Field-reading ways

TEST(ControlFields, OptionalAndDefaultedFields) {
  // Keys 1 and 2 are the only ones Hello requires; the rest fall back to empty or zero.
  auto hello = decode_ok<Control>(1, {{1, u(1)}, {2, u(0)}});
  EXPECT_EQ(hello, Control(Control::Hello{1, 0, "", {}, {}, 0}));

  // A conversation id of the wrong length, or a token that is not bytes, is absent.
  auto odd = decode_ok<Control>(1, {{1, u(1)}, {2, u(0)}, {3, t("tok")}, {4, b(15)}});
  EXPECT_FALSE(odd.get_if<Control::Hello>()->pairing_token);
  EXPECT_FALSE(odd.get_if<Control::Hello>()->conversation);

  // With keys 4 and 6 absent, the conversation list is empty and the link counts as Direct.
  auto welcome = decode_ok<Control>(2, {{1, u(1)}, {2, u(0)}, {3, u(2)}});
  EXPECT_EQ(welcome.get_if<Control::Welcome>()->link_kind, LinkKind::Direct);
  EXPECT_TRUE(welcome.get_if<Control::Welcome>()->conversation.empty());

  // A missing flag here means true, not false, so an empty body and an explicit 1 decode alike.
  EXPECT_EQ(decode_ok<Control>(21, {}), Control(Control::ClientState{true}));
  EXPECT_EQ(decode_ok<Control>(20, {}), Control(Control::PushToken{"", 1}));
  // 1 << 32 does not fit the 32-bit field. It takes the default 1 and is not cut down to its low
  // bits, which would give 0.
  EXPECT_EQ(decode_ok<Control>(20, {{2, u(1ull << 32)}}), Control(Control::PushToken{"", 1}));
  EXPECT_EQ(decode_ok<Control>(13, {{2, u(7)}}),
            Control(Control::GitBranches{{}, TreeState::Clean, {}}));
  // The number between the two texts is dropped and its neighbours keep their order.
  EXPECT_EQ(decode_ok<Control>(13, {{2, u(3)}, {3, arr({t("a"), u(1), t("b")})}}),
            Control(Control::GitBranches{{}, TreeState::DetachedHead, {"a", "b"}}));
  // Unknown keys pass through unread.
  EXPECT_EQ(decode_ok<Control>(8, {{99, t("newer peer")}}), Control(Control::Ping{}));
}

TEST(ControlFields, FlagsAreIntegers) {
  // These flags are read from integers, any non-zero value being true. A CBOR boolean has the
  // wrong type and counts as absent, so true under key 1 yields false, while 5 under key 2 yields
  // true.
  EXPECT_EQ(decode_ok<Control>(18, {{1, Value::boolean(true)}, {2, u(5)}}),
            Control(Control::SkillsRequest{false, true}));
  // The boolean false is ignored as a wrong type, and the default true applies; only the integer 0
  // in the next check switches the flag off.
  EXPECT_EQ(decode_ok<Control>(21, {{1, Value::boolean(false)}}),
            Control(Control::ClientState{true}));
  EXPECT_EQ(decode_ok<Control>(21, {{1, u(0)}}), Control(Control::ClientState{false}));
  auto keys = keys_of(Control(Control::GitOperationResult{true, "", "", {}}));
  // The empty texts and the empty list are still written, so all four keys appear.
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST(ControlFields, WelcomeWritesEmptyConversationListButNoEmptyTargets) {
  Control w = Control::Welcome{1, 0, 0, LinkKind::Direct, AgentState::Idle, {}, {}};
  // Key 4, the conversation list, is present though empty; key 7, the targets, is left out.
  EXPECT_EQ(keys_of(w), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
}

TEST(ControlFields, LenientRecordListsSkipBadElements) {
  // Of the three elements only the first is kept. It lacks its later fields, which take defaults,
  // and loses the numeric parent. The second has a number where the hash text belongs and the
  // third is no array, so both are skipped without failing the message.
  auto log = decode_ok<Control>(
      11,
      {{1, t("main")},
       {2, arr({arr({t("abc"), arr({u(1), t("p")}), t("Jana")}), arr({u(5), t("x")}), t("x")})}});
  const auto& commits = log.get_if<Control::GitLog>()->commits;
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0], (Commit{"abc", {"p"}, "Jana", 0, "", {}}));

  // Kind 9 is unknown and becomes Changed, and 1 << 32 overflows its 32-bit count and becomes 0,
  // while the 3 beside it is kept. The empty array has no path and is skipped.
  auto commit = decode_ok<Control>(
      15, {{1, t("h")}, {2, arr({arr({t("a"), u(9), u(1ull << 32), u(3)}), arr({})})}});
  EXPECT_EQ(commit.get_if<Control::GitCommit>()->changes,
            (std::vector<FileChange>{{"a", ChangeKind::Changed, 0, 3}}));

  // The first entry has no state and is taken as Missing; the second has no text name and is
  // dropped.
  auto skills = decode_ok<Control>(19, {{1, arr({arr({t("s"), t("1")}), arr({u(1)})})}});
  EXPECT_EQ(skills.get_if<Control::SkillsState>()->items,
            (std::vector<SkillState>{{"s", "1", SkillFileState::Missing}}));

  // A value of the wrong type in place of the whole list reads as an empty list.
  auto branches = decode_ok<Control>(13, {{1, t("not an array")}});
  EXPECT_TRUE(branches.get_if<Control::GitBranches>()->branches.empty());
}

TEST(ConversationFields, DefaultsFlagsAndOmittedKeys) {
  using C = Conversational;
  EXPECT_EQ(decode_ok<C>(1, {}), C(C::Attach{{}, 0}));
  // The ten-byte id is treated as absent, but the cursor beside it is still read.
  EXPECT_EQ(decode_ok<C>(1, {{1, b(10)}, {2, u(4)}}), C(C::Attach{{}, 4}));

  // The last two texts are left out when empty, whereas the zeros and the false flag under keys 2
  // to 4 are still written.
  EXPECT_EQ(keys_of(C(C::Prompt{"x", 0, 0, false, "", ""})),
            (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // Prompt's flag is an integer, so the boolean true is not recognised and the flag stays false.
  EXPECT_EQ(decode_ok<C>(4, {{1, t("x")}, {4, Value::boolean(true)}}),
            C(C::Prompt{"x", 0, 0, false, "", ""}));
  EXPECT_EQ(decode_ok<C>(4, {{1, t("x")}, {4, u(1)}}), C(C::Prompt{"x", 0, 0, true, "", ""}));

  // PromptChunk is the other way round from Prompt: its flag under key 4 is a CBOR boolean, so the
  // integer 1 reads as false. Mixing up the two forms raises no error and only loses the flag.
  EXPECT_EQ(decode_ok<C>(5, {{1, u(1)}, {2, u(0)}, {3, b(2)}, {4, u(1)}}),
            C(C::PromptChunk{1, 0, Bytes(2, 7), false}));
  // An empty title is omitted altogether, which leaves a body with no keys.
  EXPECT_EQ(keys_of(C(C::NewConversation{""})), std::vector<std::uint64_t>{});
  EXPECT_EQ(decode_ok<C>(10, {{1, u(1)}, {2, arr({})}}), C(C::ConversationList{1, {}}));
}

TEST(EventFields, WrittenOnlyWhenSetAndNeverFailing) {
  using C = Conversational;
  // The two zero fields of PromptAccepted are not written, so only the sequence number, the event
  // number and the text under key 10 remain. The decoder supplies the zeros again in the next
  // check.
  EXPECT_EQ(keys_of(C(Event{1, EventKind::PromptAccepted{"p", 0, 0}})),
            (std::vector<std::uint64_t>{1, 2, 10}));
  EXPECT_EQ(decode_ok<C>(3, {{1, u(1)}, {2, u(1)}, {10, t("p")}}),
            C(Event{1, EventKind::PromptAccepted{"p", 0, 0}}));

  // Even the topic text may be missing; event fields default instead of failing.
  EXPECT_EQ(decode_ok<C>(3, {{1, u(2)}, {2, u(12)}}),
            C(Event{2, EventKind::ConversationTopic{""}}));
  // Key 10 is not kept for an unknown event, so encoding it again writes only keys 1 and 2. The
  // number survives and the payload does not.
  Conversational unknown = decode_ok<C>(3, {{1, u(3)}, {2, u(13)}, {10, t("x")}});
  EXPECT_EQ(unknown, C(Event{3, EventKind::Unknown{13}}));
  EXPECT_EQ(keys_of(unknown), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(decode_ok<C>(3, {{1, u(3)}, {2, u(0)}}), C(Event{3, EventKind::Unknown{0}}));

  // Fields of the wrong type or out of range take their defaults.
  EXPECT_EQ(decode_ok<C>(3, {{1, u(4)}, {2, u(4)}, {10, u(1ull << 31)}, {11, u(5)}}),
            C(Event{4, EventKind::ToolFinished{0, ""}}));
  // One below the smallest 32-bit signed value; the check above used 1 << 31, one over the
  // largest. Both give 0 instead of wrapping.
  EXPECT_EQ(decode_ok<C>(3, {{1, u(4)}, {2, u(4)}, {10, Value::integer(-2147483649LL)}}),
            C(Event{4, EventKind::ToolFinished{0, ""}}));
  // The id overflows 32 bits and becomes 0. The answer is expected as a boolean, so the integer 1
  // reads as false.
  EXPECT_EQ(decode_ok<C>(3, {{1, u(5)}, {2, u(6)}, {10, u(1ull << 32)}, {11, u(1)}}),
            C(Event{5, EventKind::ApprovalResolved{0, false}}));
}

TEST(DocumentFields, DefaultedAndBooleanFields) {
  using D = DocumentMsg;
  // Key 3 is absent and defaults to 0, while the path and the hash are given.
  EXPECT_EQ(decode_ok<D>(5, {{1, t("a")}, {2, Value::bytes(hash(1))}}),
            D(D::DocRequest{"a", hash(1), 0}));
  EXPECT_EQ(decode_ok<D>(10, {{1, t("a")}, {2, Value::bytes(hash(1))}}),
            D(D::DocWrite{"a", hash(1), 0}));
  // The end flag is a boolean: the integer 1 is ignored here, and the next check shows true being
  // accepted.
  EXPECT_EQ(decode_ok<D>(11, {{1, b(1)}, {2, u(1)}}), D(D::DocWriteChunk{Bytes(1, 7), false}));
  EXPECT_EQ(decode_ok<D>(11, {{1, b(1)}, {2, Value::boolean(true)}}),
            D(D::DocWriteChunk{Bytes(1, 7), true}));
}

// ---------------------------------------------------------------------------
// Decoder errors

enum class Family { Control, Conversation, Documents, Preview };

// Returns the full error text, or "(ok)" when decoding succeeds, so a case that is wrongly
// accepted shows up as a plain text mismatch. The lambda is generic because each family's
// from_body returns its own result type.
std::string decode_error(Family f, std::uint64_t kind, const Bytes& bytes) {
  auto text = [](const auto& r) {
    return r.ok() ? std::string("(ok)") : fmt::format("{:#}", r.error());
  };
  switch (f) {
    case Family::Control:
      return text(Control::from_body(kind, bytes));
    case Family::Conversation:
      return text(Conversational::from_body(kind, bytes));
    case Family::Documents:
      return text(DocumentMsg::from_body(kind, bytes));
    case Family::Preview:
      return text(PreviewMsg::from_body(kind, bytes));
  }
  return {};
}

TEST(MessageErrors, TextsOfEachFamily) {
  struct Case {
    Family family;
    std::uint64_t kind;
    BodyMap map;
    std::string expected;
  };
  // One element short of the four a conversation summary needs.
  auto summary3 = arr({b(16), t("n"), u(1)});
  // A key of the wrong type is reported as missing, as with kind 14 and a number under key 1. An
  // integer outside the field's range has its own text, which both 1 << 32 and -1 produce for key
  // 1. Order matters as well: Welcome with a bad link kind but no key 3 reports the missing key,
  // so key 3 is examined before the link kind.
  std::vector<Case> cases = {
      {Family::Control, 23, {}, "neznámý typ řídicí zprávy 23"},
      {Family::Control, 0, {}, "neznámý typ řídicí zprávy 0"},
      {Family::Control, 1, {{1, u(1)}}, "chybí celočíselný klíč 2"},
      {Family::Control, 1, {{1, u(1ull << 32)}, {2, u(0)}}, "klíč 1 není kladné celé číslo"},
      {Family::Control, 1, {{1, Value::integer(-1)}, {2, u(0)}}, "klíč 1 není kladné celé číslo"},
      {Family::Control, 2, {{1, u(1)}, {2, u(0)}, {3, u(1)}, {6, u(3)}}, "neznámý typ spojení 3"},
      {Family::Control, 2, {{1, u(1)}, {2, u(0)}, {3, u(5)}}, "neznámý stav Agenta 5"},
      {Family::Control, 2, {{1, u(1)}, {2, u(0)}, {6, u(3)}}, "chybí celočíselný klíč 3"},
      {Family::Control,
       2,
       {{1, u(1)}, {2, u(0)}, {3, u(1)}, {4, arr({summary3})}},
       "souhrn Konverzace má málo prvků"},
      {Family::Control,
       2,
       {{1, u(1)}, {2, u(0)}, {3, u(1)}, {7, arr({arr({t("w"), u(70000), arr({})})})}},
       "out of range integral type conversion attempted"},
      {Family::Control, 4, {}, "chybí celočíselný klíč 1"},
      {Family::Control, 5, {{1, u(7)}}, "neznámý typ spojení 7"},
      {Family::Control, 14, {{1, u(1)}}, "chybí textový klíč 1"},
      {Family::Control, 16, {{1, u(4)}}, "neznámá git operace 4"},
      {Family::Control, 16, {{1, u(1)}}, "chybí textový klíč 2"},
      {Family::Control, 16, {{1, u(3)}, {4, arr({})}}, "chybí textový klíč 3"},
      {Family::Control, 16, {}, "chybí celočíselný klíč 1"},
      {Family::Conversation, 12, {}, "neznámý typ zprávy Konverzace 12"},
      {Family::Conversation, 4, {{2, u(1)}}, "chybí textový klíč 1"},
      {Family::Conversation, 3, {{2, u(1)}}, "chybí celočíselný klíč 1"},
      {Family::Conversation, 3, {{1, u(1)}, {2, t("x")}}, "chybí celočíselný klíč 2"},
      {Family::Conversation, 2, {{1, b(15)}, {2, u(1)}}, "id Konverzace nemá 16 B"},
      {Family::Conversation, 2, {{1, b(16)}}, "chybí celočíselný klíč 2"},
      {Family::Conversation, 5, {{1, u(1)}, {2, u(1)}}, "chybí bajtový klíč 3"},
      {Family::Conversation, 6, {}, "chybí celočíselný klíč 1"},
      {Family::Conversation, 10, {{1, u(1)}}, "chybí pole u klíče 2"},
      {Family::Conversation, 10, {{1, u(1)}, {2, arr({t("x")})}}, "souhrn Konverzace není pole"},
      {Family::Conversation, 11, {}, "chybí celočíselný klíč 1"},
      {Family::Documents, 16, {}, "neznámý typ zprávy Dokumentů 16"},
      {Family::Documents, 0, {}, "neznámý typ zprávy Dokumentů 0"},
      {Family::Documents, 1, {{1, b(31)}}, "otisk nemá 32 B"},
      {Family::Documents, 1, {}, "chybí bajtový klíč 1"},
      {Family::Documents, 7, {{1, b(32)}}, "chybí celočíselný klíč 2"},
      {Family::Documents,
       4,
       {{1, t("p")}, {2, arr({arr({t("a"), u(1), b(32)})})}},
       "položka má málo prvků"},
      {Family::Documents, 4, {{1, t("p")}}, "chybí pole u klíče 2"},
      {Family::Documents, 12, {{1, u(0)}, {2, t("")}}, "chybí bajtový klíč 3"},
      {Family::Documents, 6, {{1, u(0)}}, "chybí bajtový klíč 2"},
      {Family::Preview, 4, {}, "neznámý typ zprávy Náhledu 4"},
      {Family::Preview, 1, {{1, u(65536)}}, "klíč 1 není kladné celé číslo"},
      {Family::Preview, 1, {{1, t("80")}}, "chybí celočíselný klíč 1"},
      {Family::Preview, 3, {}, "chybí celočíselný klíč 1"},
  };
  for (const auto& c : cases) {
    // Many cases share an error text, so the family and kind in the trace tell which row failed.
    SCOPED_TRACE(fmt::format("family {} kind {}", static_cast<int>(c.family), c.kind));
    EXPECT_EQ(decode_error(c.family, c.kind, body(c.map)), c.expected);
  }
}

TEST(MessageErrors, BodyThatIsNotAMapOrNotCbor) {
  // Valid CBOR holding the array [1], so the failure can only be that the body is not a map.
  Bytes array_body = kernel::cbor::encode(arr({u(1)}));
  for (auto f : {Family::Control, Family::Conversation, Family::Documents, Family::Preview}) {
    EXPECT_EQ(decode_error(f, 1, array_body), "tělo zprávy není mapa");
    // An empty body holds no CBOR item at all. Only the start of the message is compared, leaving
    // the reader's own detail free to change.
    EXPECT_TRUE(decode_error(f, 1, {}).starts_with("čtení CBOR")) << decode_error(f, 1, {});
  }
  // The body is read before the kind is looked at.
  EXPECT_EQ(decode_error(Family::Control, 23, array_body), "tělo zprávy není mapa");
}

TEST(MessageDecoding, PreviewPortLimitAndDuplicateKeys) {
  EXPECT_EQ(decode_ok<PreviewMsg>(1, {{1, u(65535)}}), PreviewMsg(PreviewMsg::PreviewOpen{65535}));
  // A duplicate key keeps the later value.
  Bytes dup = kernel::cbor::encode(Value::map({{u(1), u(80)}, {u(1), u(81)}, {t("x"), u(1)}}));
  // Port 80 is followed by 81 under the same key and 81 is kept. The entry under the text key "x"
  // does not stop the decoding.
  auto r = PreviewMsg::from_body(1, dup);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, PreviewMsg(PreviewMsg::PreviewOpen{81}));
}

// ---------------------------------------------------------------------------
// Records, enumerations, hashes

TEST(Records, ConversationSummaryStrictDecoding) {
  // Four elements are the minimum; the topic and the running time after them are optional and
  // default to empty and 0.
  auto ok = ConversationSummary::from_value(arr({b(16), t("n"), u(3), u(4)}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->topic, "");
  EXPECT_EQ(ok->running_since_unix, 0u);

  struct Case {
    Value value;
    std::string expected;
  };
  // The order of checks shows in the rows with a 15-byte id. When the time is also a text, the
  // type error is reported; only with all types right does the wrong id length come out. Any
  // change in that order changes the message a peer's bad data produces.
  std::vector<Case> cases = {
      {t("x"), "souhrn Konverzace není pole"},
      {arr({b(16), t("n"), u(1)}), "souhrn Konverzace má málo prvků"},
      {arr({t("id"), u(1), t("x"), t("y")}), "id není bajty"},
      {arr({b(16), u(1), u(1), u(1)}), "název není text"},
      {arr({b(15), t("n"), u(1), t("x")}), "seq nebo čas není číslo"},
      {arr({b(15), t("n"), u(1), u(1)}), "id Konverzace nemá 16 B"},
      {arr({b(16), t("n"), Value::integer(-1), u(1)}),
       "out of range integral type conversion attempted"},
  };
  for (const auto& c : cases) {
    auto r = ConversationSummary::from_value(c.value);
    ASSERT_FALSE(r.ok()) << c.expected;
    EXPECT_EQ(fmt::format("{:#}", r.error()), c.expected);
  }
  // Elements beyond the known ones are ignored; odd optional ones take defaults.
  auto extra =
      ConversationSummary::from_value(arr({b(16), t("n"), u(3), u(4), u(9), t("x"), u(1)}));
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->topic, "");
  EXPECT_EQ(extra->running_since_unix, 0u);
}

TEST(Records, ItemStrictDecoding) {
  // Without the fifth and sixth elements both flags are false.
  auto four = Item::from_value(arr({t("a"), u(2), b(32), u(5)}));
  ASSERT_TRUE(four.ok());
  Hash sevens;
  sevens.fill(7);
  EXPECT_EQ(*four, (Item{"a", ItemKind::Directory, sevens, 5, false, false}));
  // The flags are booleans, so the integer 1 in fifth place counts as unset while true in sixth
  // place is taken.
  auto int_flag = Item::from_value(arr({t("a"), u(1), b(32), u(5), u(1), Value::boolean(true)}));
  ASSERT_TRUE(int_flag.ok());
  EXPECT_FALSE(int_flag->not_expanded);
  EXPECT_TRUE(int_flag->not_transferred);

  struct Case {
    Value value;
    std::string expected;
  };
  // The kind is checked before the hash: kind 3 with a text hash reports the kind. The hash length
  // comes last, so 31 bytes beside a text size reports the size.
  std::vector<Case> cases = {
      {u(1), "položka není pole"},
      {arr({t("a"), u(1), b(32)}), "položka má málo prvků"},
      {arr({u(1), u(1), b(32), u(1)}), "název není text"},
      {arr({t("a"), t("1"), b(32), u(1)}), "druh není číslo"},
      {arr({t("a"), u(3), t("h"), u(1)}), "neznámý druh položky"},
      {arr({t("a"), u(1), t("h"), u(1)}), "otisk nejsou bajty"},
      {arr({t("a"), u(1), b(31), t("s")}), "velikost není číslo"},
      {arr({t("a"), u(1), b(31), u(1)}), "otisk nemá 32 B"},
  };
  for (const auto& c : cases) {
    auto r = Item::from_value(c.value);
    ASSERT_FALSE(r.ok()) << c.expected;
    EXPECT_EQ(fmt::format("{:#}", r.error()), c.expected);
  }
}

TEST(Records, PreviewTargetStrictDecodingAndPorts) {
  struct Case {
    Value value;
    std::string expected;
  };
  // Ports must fit 16 bits, both the main one (70000 fails) and the further ones (65536 fails). A
  // single text among the further ports rejects the whole target, unlike the lenient lists above.
  std::vector<Case> cases = {
      {t("x"), "Cíl Náhledu není pole"},
      {arr({t("w"), u(1)}), "Cíl Náhledu má málo prvků"},
      {arr({u(1), u(1), arr({})}), "název Cíle není text"},
      {arr({t("w"), t("1"), arr({})}), "port Cíle není číslo"},
      {arr({t("w"), u(1), u(2)}), "další porty nejsou pole"},
      {arr({t("w"), u(70000), arr({})}), "out of range integral type conversion attempted"},
      {arr({t("w"), u(80), arr({u(81), t("82")})}), "port není číslo"},
      {arr({t("w"), u(80), arr({u(65536)})}), "out of range integral type conversion attempted"},
  };
  for (const auto& c : cases) {
    auto r = PreviewTarget::from_value(c.value);
    ASSERT_FALSE(r.ok()) << c.expected;
    EXPECT_EQ(fmt::format("{:#}", r.error()), c.expected);
  }
  PreviewTarget target{"web", 3000, {3001, 3000, 3001, 3002}};
  // The main port comes first, then the others in order with repeats removed, so the second 3000
  // and the second 3001 disappear.
  EXPECT_EQ(target.all_ports(), (std::vector<std::uint16_t>{3000, 3001, 3002}));
}

TEST(Records, LenientDecoders) {
  // A name alone makes a branch. The lenient readers give up with nullopt only when the leading
  // text is unusable, as with the empty array below.
  EXPECT_EQ(branch_from_value(arr({t("m")})), (Branch{"m", false, 0, 0, 0}));
  // The boolean is not accepted as the integer flag, and 1 << 32 becomes 0, but the fields around
  // them are still read from their own places.
  EXPECT_EQ(branch_from_value(arr({t("m"), Value::boolean(true), u(5), u(1ull << 32), u(2)})),
            (Branch{"m", false, 5, 0, 2}));
  EXPECT_EQ(branch_from_value(arr({})), std::nullopt);
  EXPECT_EQ(commit_from_value(arr({u(1), t("x")})), std::nullopt);
  EXPECT_EQ(commit_from_value(t("x")), std::nullopt);
  EXPECT_EQ(change_from_value(arr({t("p"), u(9)})), (FileChange{"p", ChangeKind::Changed, 0, 0}));
  EXPECT_EQ(change_from_value(arr({t("p"), u(3), u(4294967296ull)})),
            (FileChange{"p", ChangeKind::Removed, 0, 0}));
  EXPECT_EQ(skill_from_value(arr({t("s"), t("2")})),
            (SkillState{"s", "2", SkillFileState::Missing}));
  // A numeric version is replaced by an empty text, yet the state after it is still read: 2 is
  // Current.
  EXPECT_EQ(skill_from_value(arr({t("s"), u(2), u(2)})),
            (SkillState{"s", "", SkillFileState::Current}));
}

// Unknown numbers are handled in three ways. Error codes and stream kinds give nullopt, link kinds
// and agent states give an error, and tree states, change kinds and skill file states fall back to
// a fixed value. Choosing a reader therefore also decides whether an unknown number fails the
// message.
TEST(Enumerations, WireValuesNamesAndReaders) {
  EXPECT_EQ(fmt::format("{}", AgentState::WaitingForApproval), "WaitingForApproval");
  EXPECT_EQ(fmt::format("{:?}", LinkKind::Relay), "Relay");
  EXPECT_EQ(fmt::format("{}", ErrorCode::ServerDiskFull), "ServerDiskFull");
  EXPECT_EQ(static_cast<int>(ErrorCode::InternalError), 91);
  EXPECT_EQ(error_code_from_u64(44), ErrorCode::AllocationExpired);
  EXPECT_EQ(error_code_from_u64(5), std::nullopt);
  EXPECT_EQ(error_code_from_u64(0), std::nullopt);
  EXPECT_EQ(stream_kind_from_u64(4), StreamKind::Preview);
  EXPECT_EQ(stream_kind_from_u64(5), std::nullopt);
  EXPECT_EQ(fmt::format("{:#}", link_kind_from_u64(0).error()), "neznámý typ spojení 0");
  EXPECT_EQ(fmt::format("{:#}", agent_state_from_u64(0).error()), "neznámý stav Agenta 0");
  // 1 is the wire value of Clean itself; the others are unknown and fall back to it.
  for (std::uint64_t v : {0, 1, 5, 7}) EXPECT_EQ(tree_state_from_u64(v), TreeState::Clean) << v;
  EXPECT_EQ(tree_state_from_u64(4), TreeState::MergeState);
  EXPECT_EQ(change_kind_from_u64(0), ChangeKind::Changed);
  EXPECT_EQ(skill_file_state_from_u64(5), SkillFileState::Missing);
}

// A frame built in place around its data equals the encoder's, for every
// size of each CBOR head and varint the data and offset can need.
TEST(InPlaceFrames, EqualTheEncodersFrames) {
  // The offsets sit on both sides of each step in a CBOR integer head: up to 23 fits the first
  // byte, 255 needs one more, 65535 two, 4294967295 four, and anything larger eight.
  const std::vector<std::uint64_t> offsets = {0, 23, 24, 255, 256, 65535, 65536, 4294967295ull,
                                              4294967296ull, kU64Max};
  // Lengths step the same way in the byte string's head, and 16300 and 16400 lie on either side of
  // 16384, 2 to the 14th, for the frame's length.
  const std::vector<std::size_t> sizes = {0, 1, 23, 24, 40, 255, 256, 16300, 16400, 65535, 65536};
  // A single buffer, as large as the biggest size, serves all cases. The data is copied in once
  // per size and then framed repeatedly, so frame() must leave the data bytes untouched or a later
  // comparison fails.
  InPlaceFrame buffer(65536);
  for (std::size_t size : sizes) {
    Bytes data(size);
    // Gives 3, 10, 17 and so on, repeating only after 256 bytes, so data placed one byte off would
    // not match.
    for (std::size_t i = 0; i < size; ++i) data[i] = std::uint8_t(i * 7 + 3);
    std::copy(data.begin(), data.end(), buffer.data().begin());
    for (std::uint64_t offset : offsets) {
      auto expected = DocumentMsg(DocumentMsg::DocChunk{offset, data}).to_frame();
      auto got = buffer.frame(FrameParts::doc_chunk(offset, size), size);
      EXPECT_TRUE(std::ranges::equal(got, *expected)) << "DocChunk " << offset << " " << size;
    }
    for (bool end : {false, true}) {
      auto expected = DocumentMsg(DocumentMsg::DocWriteChunk{data, end}).to_frame();
      // For a write chunk only the size and the end flag shape the surrounding bytes, so both flag
      // values are tried at each size.
      auto got = buffer.frame(FrameParts::doc_write_chunk(size, end), size);
      EXPECT_TRUE(std::ranges::equal(got, *expected)) << "DocWriteChunk " << size << " " << end;
    }
  }
}

TEST(HashFrom, ExactlyThirtyTwoBytes) {
  // 31 and 33 bytes are both refused, so a longer value is not cut down to fit. A value that is
  // not bytes is reported as a missing key.
  EXPECT_EQ(fmt::format("{:#}", hash_from({{1, b(31)}}, 1).error()), "otisk nemá 32 B");
  EXPECT_EQ(fmt::format("{:#}", hash_from({{1, b(33)}}, 1).error()), "otisk nemá 32 B");
  EXPECT_EQ(fmt::format("{:#}", hash_from({{2, t("x")}}, 2).error()), "chybí bajtový klíč 2");
  EXPECT_EQ(hash_from({{1, Value::bytes(hash(3))}}, 1).value(), hash(3));
}

TEST(DebugForms, VariantNamesWithFields) {
  // A message without fields prints its bare name, with no braces; name_in above relies on this
  // form.
  EXPECT_EQ(Control(Control::Ping{}).debug(), "Ping");
  EXPECT_EQ(fmt::format("{:?}", Control(Control::Shutdown{"a \"b\""})),
            "Shutdown { reason: \"a \\\"b\\\"\" }");
  // Tokens and raw data show only their size.
  EXPECT_EQ(Control(Control::Hello{1, 0, "x", Bytes(32, 1), {}, 5}).debug(),
            "Hello { version_major: 1, version_minor: 0, app_version: \"x\", pairing_token: "
            "Some(<32 B>), conversation: None, cursor: 5 }");
  EXPECT_EQ(fmt::format("{}", Conversational(Event{3, EventKind::TextDelta{"a"}})),
            "Event { seq: 3, kind: TextDelta { text: \"a\" } }");
  EXPECT_EQ(fmt::format("{:?}", EventKind(EventKind::Unknown{13})), "Unknown { kind: 13 }");
  EXPECT_EQ(DocumentMsg(DocumentMsg::DocChunk{4, Bytes(10)}).debug(),
            "DocChunk { offset: 4, data: <10 B> }");
  EXPECT_EQ(PreviewMsg(PreviewMsg::PreviewOpened{}).debug(), "PreviewOpened");
  // The nested operation prints in the same style, as a bare name because AbortMerge has no
  // fields.
  EXPECT_EQ(Control(Control::GitOperationRequest{GitOperation::AbortMerge{}}).debug(),
            "GitOperationRequest { operation: AbortMerge }");
}

}  // namespace
