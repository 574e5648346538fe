// The conversation model: numbering, the prompt queue, derived values, restore.
#include "kernel/src/conversation.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using kernel::conversation::Conversation;
using kernel::conversation::MissingEvent;
using kernel::conversation::name_from_prompt;
using kernel::conversation::QueuedPrompt;
using kernel::messages::ConversationId;
using kernel::messages::Event;
using kernel::messages::EventKind;

// Fills the id with 1, 2, 3 and so on, so that every byte differs and a mixed-up or partly copied
// id would show.
ConversationId some_id() {
  ConversationId id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
  return id;
}

// Leaves sender and content at their defaults; the test on repeated prompts sets them afterwards.
QueuedPrompt prompt(std::string text, std::uint32_t request_id = 0,
                    std::vector<std::string> attachments = {}) {
  return {std::move(text), std::move(attachments), request_id, false};
}

// Oldest first, in the order in which take_prompt would start them.
std::vector<std::string> waiting_texts(const Conversation& c) {
  std::vector<std::string> out;
  for (const auto& p : c.queue) out.push_back(p.text);
  return out;
}

TEST(Conversation, NumbersEventsWithoutGaps) {
  Conversation c(some_id(), 100);
  EXPECT_EQ(c.summary().last_seq, 0u);
  EXPECT_EQ(c.summary().updated_unix, 100u);
  for (std::uint64_t n = 1; n <= 5; ++n) {
    // writer gives the event the next number, appends it, returns it and moves updated to the
    // given time, here 101 to 105.
    Event e = c.writer(EventKind::TextDelta{std::to_string(n)}, 100 + n);
    EXPECT_EQ(e.seq, n);
    EXPECT_EQ(c.events.back(), e);
  }
  EXPECT_EQ(c.updated, 105u);
  // from(n) returns the events after n, so from(3) of five gives 4 and 5. A number beyond the end
  // gives an empty list, not an error.
  EXPECT_EQ(c.from(0).size(), 5u);
  ASSERT_EQ(c.from(3).size(), 2u);
  EXPECT_EQ(c.from(3)[0].seq, 4u);
  EXPECT_TRUE(c.from(5).empty());
  EXPECT_TRUE(c.from(99).empty());
}

TEST(Conversation, EighthWaitingPromptDropsTheOldest) {
  Conversation c(some_id(), 0);
  for (int i = 1; i <= 7; ++i)
    EXPECT_TRUE(c.queue_prompt(prompt("p" + std::to_string(i), i, {"/a.png"}), 10).empty());
  // Seven prompts may wait, and waiting alone writes no event.
  EXPECT_EQ(c.queue.size(), 7u);
  EXPECT_TRUE(c.events.empty());

  // The eighth prompt is still accepted; p1 makes room for it. The returned events are exactly
  // those appended to the conversation, so a caller can pass them on without searching the list.
  auto made = c.queue_prompt(prompt("p8", 8), 20);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0], (Event{1, EventKind::PromptDropped{"p1"}}));
  EXPECT_EQ(c.events, made);
  EXPECT_EQ(c.updated, 20u);
  EXPECT_EQ(waiting_texts(c), (std::vector<std::string>{"p2", "p3", "p4", "p5", "p6", "p7", "p8"}));
}

TEST(Conversation, TakePromptStartsTheOldestOnlyWhenIdle) {
  Conversation c(some_id(), 0);
  // An empty queue gives nothing and leaves the event list alone.
  EXPECT_FALSE(c.take_prompt(5));
  EXPECT_TRUE(c.events.empty());

  (void)c.queue_prompt(prompt("first", 3, {"/x/1.png", "/x/2.png"}), 1);
  (void)c.queue_prompt(prompt("second", 4), 1);
  auto taken = c.take_prompt(50);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->prompt.text, "first");
  // The event carries the text, request id 3 and the number of attachments, 2, not their paths.
  EXPECT_EQ(taken->event, (Event{1, EventKind::PromptAccepted{"first", 3, 2}}));
  EXPECT_EQ(c.current, taken->prompt);
  EXPECT_EQ(c.running_since, 50u);
  EXPECT_EQ(c.summary().running_since_unix, 50u);

  // Busy: nothing is taken and no event is made.
  EXPECT_FALSE(c.take_prompt(60));
  EXPECT_EQ(c.events.size(), 1u);

  // Ending the work clears current and running_since but writes no event, so the next accepted
  // prompt gets number 2. In the summary a running time of 0 means idle.
  c.finish_processing();
  EXPECT_FALSE(c.current);
  EXPECT_FALSE(c.running_since);
  EXPECT_EQ(c.summary().running_since_unix, 0u);
  EXPECT_EQ(c.events.size(), 1u);
  auto next = c.take_prompt(70);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->event.seq, 2u);
  EXPECT_TRUE(c.queue.empty());
}

TEST(Conversation, CancelRemovesOnlyWaitingPrompts) {
  Conversation c(some_id(), 0);
  (void)c.queue_prompt(prompt("a", 1), 0);
  (void)c.queue_prompt(prompt("b", 2), 0);
  (void)c.queue_prompt(prompt("c", 1), 0);
  (void)c.take_prompt(0);  // "a" is now current
  // Request id 1 belongs both to the current "a" and to the waiting "c". Only "c" is removed; a
  // second cancel finds just the current one and returns false.
  EXPECT_TRUE(c.cancel_prompt(1, 0));
  EXPECT_EQ(waiting_texts(c), std::vector<std::string>{"b"});
  EXPECT_EQ(c.current->text, "a");
  EXPECT_FALSE(c.cancel_prompt(1, 0));
  EXPECT_FALSE(c.cancel_prompt(9, 0));
  // The only event is the acceptance of "a": cancelling writes none.
  EXPECT_EQ(c.events.size(), 1u);
}

TEST(Conversation, RepeatsOfWaitingAcceptedDroppedAndCancelledPrompts) {
  using kernel::conversation::kResendWindowS;
  using kernel::conversation::Repeat;
  constexpr std::uint64_t t0 = 1000;
  auto from = [](QueuedPrompt p, std::uint64_t sender) {
    p.sender = sender;
    return p;
  };
  Conversation c(some_id(), 0);
  auto with_image = from(prompt("run", 1, {"/a.png"}), 5);
  // Stands in for the image content: a resend with 77 matches, the same text with 78 is a
  // different prompt.
  with_image.content = 77;
  (void)c.queue_prompt(with_image, t0);
  (void)c.take_prompt(t0);  // event 1: PromptAccepted
  c.finish_processing();
  (void)c.queue_prompt(from(prompt("plain", 20), 4), t0);
  (void)c.take_prompt(t0);  // event 2
  c.finish_processing();
  (void)c.writer(EventKind::PromptAccepted{"unknown", 21, 0}, t0);  // event 3: its sender not known
  (void)c.queue_prompt(from(prompt("wait", 2), 4), t0);
  (void)c.queue_prompt(from(prompt("cancel", 3), 4), t0);
  ASSERT_TRUE(c.cancel_prompt(3, t0));
  // After the cancel only "wait" is queued. q4 to q9 bring the queue to seven, and q10 is the
  // eighth, which pushes "wait" out.
  for (int i = 4; i <= 10; ++i) (void)c.queue_prompt(from(prompt("q" + std::to_string(i), i), 4), t0);
  // "wait" was dropped by the eighth waiting prompt: event 4.
  ASSERT_EQ(c.events.back(), (Event{4, EventKind::PromptDropped{"wait"}}));

  // One question to repeat_of and its expected answer. Repeat holds the number of the event that
  // answered the earlier prompt, or 0 when there is none because it still waits or was cancelled.
  // No value means the prompt is new.
  struct Case {
    std::uint32_t request_id;
    std::string text;
    std::uint32_t attachments;
    std::uint64_t content;
    std::uint64_t sender;
    std::uint64_t now;
    std::optional<Repeat> want;
  };
  // The window includes its last second: at t0 + kResendWindowS a resend still matches, one second
  // later it does not. Prompts still waiting are exempt and match at any time.
  const std::uint64_t soon = t0 + 10, last = t0 + kResendWindowS, late = last + 1;
  const std::vector<Case> cases{
      {1, "run", 1, 77, 5, soon, Repeat{1}},        // accepted, the same image and Client
      {1, "run", 1, 77, 5, last, Repeat{1}},        // as long as a phone takes to get back
      {1, "run", 1, 77, 5, late, std::nullopt},     // later: a new prompt
      {1, "run", 1, 77, 6, soon, std::nullopt},     // another Client's prompt
      {20, "plain", 0, 0, 4, soon, Repeat{2}},      // accepted
      {20, "plain", 0, 0, 4, t0 - 5, Repeat{2}},    // a clock set back
      {21, "unknown", 0, 0, 4, soon, std::nullopt},  // a sender not known repeats nothing
      {2, "wait", 0, 0, 4, soon, Repeat{4}},        // dropped
      {2, "wait", 0, 0, 4, late, std::nullopt},
      {3, "cancel", 0, 0, 4, soon, Repeat{0}},      // cancelled, unanswered
      {9, "q9", 0, 0, 4, late * 10, Repeat{0}},     // waiting, however long
      {9, "q9", 0, 0, 6, soon, std::nullopt},       // waiting, another Client's
      {1, "run", 1, 78, 5, soon, std::nullopt},     // another image
      {1, "run", 0, 0, 5, soon, std::nullopt},      // no image
      {1, "other", 1, 77, 5, soon, std::nullopt},   // an id used again by a restarted Client
      {11, "run", 1, 77, 5, soon, std::nullopt},
      {0, "q4", 0, 0, 4, soon, std::nullopt},       // request id 0 names no prompt
  };
  for (const auto& k : cases)
    EXPECT_EQ(c.repeat_of(k.request_id, k.text, k.attachments, k.content, k.sender, k.now), k.want)
        << k.request_id << " " << k.text << " " << k.sender << " " << k.now;
  // taken gives the sender and time remembered for an accepted prompt's event. Event 3 was written
  // directly, without going through the queue, so nothing is known about it.
  EXPECT_EQ(c.taken(2), (std::pair<std::uint64_t, std::uint64_t>{4, t0}));
  EXPECT_FALSE(c.taken(3));

  // From the events alone an accepted prompt's sender is not known, so none
  // repeats it; the stored record brings sender and time back.
  auto restored = Conversation::restore(c.id, c.events, 0);
  auto& r = std::get<Conversation>(restored);
  EXPECT_FALSE(r.repeat_of(20, "plain", 0, 0, 4, soon));
  // The arguments are the event number, the sender and the time. After this the usual rules apply
  // again: another sender or a time past the window does not match.
  r.recall(2, 4, t0);
  EXPECT_EQ(r.repeat_of(20, "plain", 0, 0, 4, soon), Repeat{2});
  EXPECT_FALSE(r.repeat_of(20, "plain", 0, 0, 9, soon));
  EXPECT_FALSE(r.repeat_of(20, "plain", 0, 0, 4, late));
  EXPECT_FALSE(r.repeat_of(2, "wait", 0, 0, 4, soon));  // this run's only
  // Forgets what is remembered for events after number 1, which includes the prompt accepted as
  // event 2.
  r.forget_after(1);
  EXPECT_FALSE(r.repeat_of(20, "plain", 0, 0, 4, soon));

  // Only the newest ones are remembered.
  Conversation many(some_id(), 0);
  // Accepts one prompt more than are remembered, so id 1 falls out and id 2 is the oldest left.
  // All share the text "p", so only the id tells them apart.
  for (std::uint32_t i = 1; i <= kernel::conversation::kRememberedPrompts + 1; ++i) {
    (void)many.queue_prompt(from(prompt("p", i), 4), t0);
    (void)many.take_prompt(t0);
    // Without this the conversation would stay busy, take_prompt would refuse, and the later
    // prompts would pile up in the queue.
    many.finish_processing();
  }
  EXPECT_FALSE(many.repeat_of(1, "p", 0, 0, 4, soon));
  EXPECT_TRUE(many.repeat_of(2, "p", 0, 0, 4, soon));
}

TEST(Conversation, TheSenderDigestIsStableAndNeverZero) {
  // Stored in event files, so it must not change between builds.
  EXPECT_EQ(kernel::conversation::sender_of(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(kernel::conversation::sender_of("a"), 0xaf63dc4c8601ec8cull);
  // The order of the characters must matter; a plain sum of them would give both the same value.
  EXPECT_NE(kernel::conversation::sender_of("ab"), kernel::conversation::sender_of("ba"));
}

TEST(Conversation, ResolvedApprovalsKeepTheirEvent) {
  Conversation c(some_id(), 0);
  (void)c.writer(EventKind::ApprovalRequest{4, "rm", 99}, 0);
  (void)c.writer(EventKind::ApprovalResolved{4, true}, 0);
  (void)c.writer(EventKind::ApprovalResolved{4, false}, 0);
  // Maps the approval id to the number of its latest resolving event: the request is event 1, the
  // answers are 2 and 3, so the entry is 4 to 3. Restoring rebuilds the same map from the events.
  EXPECT_EQ(c.resolved_approvals, (std::map<std::uint32_t, std::uint64_t>{{4, 3}}));
  auto restored = Conversation::restore(c.id, c.events, 0);
  EXPECT_EQ(std::get<Conversation>(restored).resolved_approvals, c.resolved_approvals);
  // The entry points to event 3, which is after 2, so it goes. It does not fall back to the
  // earlier answer in event 2.
  c.forget_after(2);
  EXPECT_TRUE(c.resolved_approvals.empty());
}

TEST(Conversation, NameFromTheFirstPromptLine) {
  std::string sixty(60, 'x');
  struct Case {
    std::string text;
    std::string name;
  };
  // The name is the first line with the white space around it trimmed, including a carriage return
  // and a no-break space. Exactly 60 characters stay whole; 61 become 60 plus an ellipsis. Only a
  // newline ends the line, so a lone carriage return in the middle stays.
  std::vector<Case> cases = {
      {"  Oprav přihlášení  \ndalší řádek", "Oprav přihlášení"},
      {"okno\r\nzbytek", "okno"},
      {"bez konce řádku", "bez konce řádku"},
      {sixty, sixty},
      {sixty + "y", sixty + "…"},
      {std::string(61, 'x') + "\nrest", sixty + "…"},
      // Characters, not bytes: 61 two-byte letters are cut to 60 letters.
      {[] {
         std::string s;
         for (int i = 0; i < 61; ++i) s += "č";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += "č";
         return s + "…";
       }()},
      {" \t\u00a0 \n", ""},
      {"", ""},
      {"a\rb", "a\rb"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_from_prompt(c.text), c.name) << c.text;
}

TEST(Conversation, BlankFirstPromptLeavesNameForALaterOne) {
  Conversation c(some_id(), 0);
  (void)c.writer(EventKind::PromptAccepted{"   \nsecond line", 0, 0}, 1);
  // Only the first line is considered: "second line" is not used in place of the blank one, and an
  // empty name means the next prompt may still set it.
  EXPECT_EQ(c.name, "");
  (void)c.writer(EventKind::PromptAccepted{"Druhý prompt", 0, 0}, 2);
  EXPECT_EQ(c.name, "Druhý prompt");
  (void)c.writer(EventKind::PromptAccepted{"Třetí", 0, 0}, 3);
  // Once set, the name stays, whatever later prompts say.
  EXPECT_EQ(c.name, "Druhý prompt");
}

TEST(Conversation, TopicSetsNameOnlyWhileUnnamed) {
  Conversation before(some_id(), 0);
  (void)before.writer(EventKind::ConversationTopic{"Téma"}, 1);
  EXPECT_EQ(before.topic, "Téma");
  // With no name yet the topic supplies it. In the second half a prompt came first, so the topic
  // is stored but the name stays "Prompt".
  EXPECT_EQ(before.name, "Téma");

  Conversation after(some_id(), 0);
  (void)after.writer(EventKind::PromptAccepted{"Prompt", 0, 0}, 1);
  (void)after.writer(EventKind::ConversationTopic{"Téma"}, 2);
  EXPECT_EQ(after.topic, "Téma");
  EXPECT_EQ(after.name, "Prompt");
  EXPECT_EQ(after.summary().topic, "Téma");
}

TEST(Conversation, OpenApprovalsAndRunningTool) {
  Conversation c(some_id(), 0);
  (void)c.writer(EventKind::ApprovalRequest{5, "a", 0}, 1);
  (void)c.writer(EventKind::ApprovalRequest{3, "b", 0}, 1);
  // Sorted by id, not by time of request: 5 was asked before 3.
  EXPECT_EQ(c.pending_approvals(), (std::vector<std::uint32_t>{3, 5}));
  (void)c.writer(EventKind::ApprovalResolved{5, true}, 1);
  (void)c.writer(EventKind::ApprovalResolved{8, false}, 1);
  // The answer to approval 8, which was never requested, changes nothing.
  EXPECT_EQ(c.pending_approvals(), std::vector<std::uint32_t>{3});

  EXPECT_FALSE(c.open_tool());
  (void)c.writer(EventKind::ToolStarted{"a", ""}, 1);
  EXPECT_EQ(c.open_tool(), "a");
  (void)c.writer(EventKind::TurnFinished{""}, 1);
  // A turn that ends also closes a tool that never reported its own end.
  EXPECT_FALSE(c.open_tool());
  (void)c.writer(EventKind::ToolStarted{"a", ""}, 1);
  (void)c.writer(EventKind::ToolFinished{0, ""}, 1);
  (void)c.writer(EventKind::ToolStarted{"b", ""}, 1);
  (void)c.writer(EventKind::TextDelta{"..."}, 1);
  // The finished "a" is gone, and text arriving after the start of "b" does not close it.
  EXPECT_EQ(c.open_tool(), "b");
  // An interruption and an agent error end a running tool as well; otherwise it would look as if
  // it ran forever.
  for (EventKind end :
       {EventKind(EventKind::Interrupted{}), EventKind(EventKind::AgentError{11, ""})}) {
    (void)c.writer(EventKind::ToolStarted{"c", ""}, 1);
    (void)c.writer(end, 1);
    EXPECT_FALSE(c.open_tool());
  }
}

// Builds events whose numbers are all that matters, for sequences that writer itself could not
// produce.
std::vector<Event> numbered(std::initializer_list<std::uint64_t> seqs) {
  std::vector<Event> out;
  for (auto s : seqs) out.push_back({s, EventKind::TextDelta{"t"}});
  return out;
}

TEST(Conversation, RestoreReplaysDerivedValuesAndFindsGaps) {
  std::vector<Event> events = {
      {1, EventKind::PromptAccepted{"Jméno\nzbytek", 1, 0}},
      {2, EventKind::ApprovalRequest{9, "smazat?", 0}},
      {3, EventKind::ConversationTopic{"Téma"}},
  };
  // The events carry no time, so the caller passes the last update separately, here 777.
  auto restored = Conversation::restore(some_id(), events, 777);
  ASSERT_TRUE(std::holds_alternative<Conversation>(restored));
  const auto& c = std::get<Conversation>(restored);
  EXPECT_EQ(c.id, some_id());
  EXPECT_EQ(c.name, "Jméno");
  EXPECT_EQ(c.topic, "Téma");
  EXPECT_EQ(c.pending_approvals(), std::vector<std::uint32_t>{9});
  EXPECT_EQ(c.updated, 777u);
  EXPECT_EQ(c.events, events);
  // The queue and the current prompt are not rebuilt from events. Although event 1 accepted a
  // prompt and nothing finished it, the restored conversation is idle.
  EXPECT_TRUE(c.queue.empty());
  EXPECT_FALSE(c.current);
  EXPECT_FALSE(c.running_since);

  // A restored conversation continues its numbering.
  Conversation next = c;
  EXPECT_EQ(next.writer(EventKind::TextDelta{"x"}, 800).seq, 4u);

  // The reported number is the first one expected but not found: 3 for 1, 2, 4.
  auto gap = Conversation::restore(some_id(), numbered({1, 2, 4}), 0);
  EXPECT_EQ(std::get<MissingEvent>(gap).seq, 3u);
  auto late_start = Conversation::restore(some_id(), numbered({2, 3}), 0);
  EXPECT_EQ(std::get<MissingEvent>(late_start).seq, 1u);
  // A duplicate is refused in the same way: after 1 the next number must be 2, so the second 1
  // reports 2 as missing.
  auto repeat = Conversation::restore(some_id(), numbered({1, 1}), 0);
  EXPECT_EQ(std::get<MissingEvent>(repeat).seq, 2u);

  // No events at all is valid and gives an unnamed conversation with last number 0 and the passed
  // time, 5.
  auto empty = Conversation::restore(some_id(), {}, 5);
  ASSERT_TRUE(std::holds_alternative<Conversation>(empty));
  EXPECT_EQ(std::get<Conversation>(empty).summary(),
            (kernel::messages::ConversationSummary{some_id(), "", 0, 5, "", 0}));
}

}  // namespace
