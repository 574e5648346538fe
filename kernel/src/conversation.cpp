/*
 * Keeps one conversation's event log and the state that follows from it. New events go through
 * `writer` and stored ones through `restore`; both pass `derive`, so a restored conversation gets
 * its names, approvals and open turns by the same rules as a live one. Prompts move from `queue`
 * to `current`, leaving a record in `answered` by which `repeat_of` recognises one sent again.
 * That record is made in `derive` and completed in `take_prompt`, or by `recall` after a restore.
 */
#include "kernel/src/conversation.hpp"

#include "kernel/src/utf8.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace kernel::conversation {

namespace {

// Byte range of one character in the source text, with its code point; a stray byte keeps its own
// value as `cp`.
struct Char {
  std::size_t start = 0;
  std::size_t len = 0;
  char32_t cp = 0;
};

/// Splits UTF-8 into characters; a stray byte counts as one character.
std::vector<Char> characters(std::string_view s) {
  std::vector<Char> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xC4 >> 5 is 6, so two bytes. A continuation byte
    // in this place matches none and counts as one.
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xe  ? 3
                      : (c >> 3) == 0x1e ? 4
                                         : 1;
    // A sequence cut off by the end of the text is taken as a single byte, so the loop below never
    // reads past it.
    if (i + len > s.size()) len = 1;
    // The mask keeps the lead byte's payload: for C4 8D, 0xC4 & 0x1F is 4, and (4 << 6) | 0x0D
    // gives U+010D.
    char32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) {
        // A broken sequence falls back to its first byte alone; the bytes after it are then
        // examined afresh.
        len = 1;
        cp = c;
        break;
      }
      cp = (cp << 6) | (cc & 0x3f);
    }
    out.push_back({i, len, cp});
    i += len;
  }
  return out;
}

}  // namespace

std::string name_from_prompt(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  auto chars = characters(line);
  auto first =
      std::find_if(chars.begin(), chars.end(), [](const Char& c) { return !utf8::is_white_space(c.cp); });
  // `base()` of the reverse iterator points one past the last character that is not blank. On a
  // blank line `first` is the end and `last` the beginning, which the next check catches.
  auto last = std::find_if(chars.rbegin(), chars.rend(), [](const Char& c) {
                return !utf8::is_white_space(c.cp);
              }).base();
  if (first >= last) return {};
  std::size_t count = static_cast<std::size_t>(last - first);
  // Counted in characters, not bytes, so a cut never splits one: 75 characters give the first 60
  // and "…".
  auto end = count > kNameChars ? first + kNameChars : last;
  std::string name(line.substr(first->start, (end - 1)->start + (end - 1)->len - first->start));
  if (count > kNameChars) name += "…";
  return name;
}

std::uint64_t sender_of(std::string_view fingerprint) {
  // FNV-1a: std::hash may differ between builds, and this value is stored.
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : fingerprint) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // 0 means an unknown sender, so a hash of 0 is moved to 1.
  return h == 0 ? 1 : h;
}

void Conversation::remember(const QueuedPrompt& p, std::uint64_t seq, std::uint64_t now) {
  remember(p.request_id, static_cast<std::uint32_t>(p.attachments.size()), p.text, p.content, p.sender, seq, now);
}

void Conversation::remember(std::uint32_t request_id, std::uint32_t attachment_count,
                            std::string_view text, std::optional<std::uint64_t> content,
                            std::uint64_t sender, std::uint64_t seq, std::uint64_t now) {
  if (request_id == 0) return;
  // Only a hash of the text is kept. `std::hash` is enough here because `restore` computes it
  // again from the events' text.
  answered.push_back({request_id, attachment_count, std::hash<std::string_view>{}(text), content, sender, seq, now});
  while (answered.size() > kRememberedPrompts) answered.pop_front();
}

// Fills in what `derive` had to leave at 0 for a restored prompt. Cancelled prompts all carry seq
// 0, so that number must match none of them.
void Conversation::recall(std::uint64_t seq, std::uint64_t sender, std::uint64_t taken_unix) {
  for (auto& a : answered)
    if (a.seq == seq && seq != 0) {
      a.sender = sender;
      a.taken_unix = taken_unix;
    }
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> Conversation::taken(std::uint64_t seq) const {
  for (const auto& a : answered)
    if (a.seq == seq && seq != 0 && a.sender != 0) return std::pair{a.sender, a.taken_unix};
  return std::nullopt;
}

std::optional<Repeat> Conversation::repeat_of(std::uint32_t request_id, std::string_view text,
                                              std::uint32_t attachment_count, std::uint64_t content,
                                              std::uint64_t sender, std::uint64_t now) const {
  if (request_id == 0) return std::nullopt;
  // The text and the images count too: a Client started again numbers its
  // requests from 1 once more, so an id alone names no prompt.
  auto same = [&](const QueuedPrompt& p) {
    return p.request_id == request_id && p.attachments.size() == attachment_count && p.content == content &&
           p.sender == sender && p.text == text;
  };
  // A waiting prompt is compared by its full text and has no answer yet, hence the answer number
  // 0.
  if (std::any_of(queue.begin(), queue.end(), same)) return Repeat{};
  // An answered one is sent again only by its own Client, and only as long as
  // a phone takes to get back; a sender not known repeats nothing.
  const std::size_t hash = std::hash<std::string_view>{}(text);
  // Newest first, so the latest answer wins. With a window of 300, a prompt taken at 1000 is still
  // repeated at 1300 but not at 1301. The `now <` test keeps the unsigned difference from wrapping
  // when the clock was set back.
  for (auto it = answered.rbegin(); it != answered.rend(); ++it)
    if (it->request_id == request_id && it->attachment_count == attachment_count && it->content == content &&
        it->sender != 0 && it->sender == sender && it->text_hash == hash &&
        (now < it->taken_unix || now - it->taken_unix <= kResendWindowS))
      return Repeat{it->seq};
  return std::nullopt;
}

// Cancelled prompts have seq 0 and therefore stay remembered.
void Conversation::forget_after(std::uint64_t seq) {
  std::erase_if(answered, [&](const Answered& a) { return a.seq > seq; });
  std::erase_if(resolved_approvals, [&](const auto& r) { return r.second > seq; });
}

void Conversation::derive(const EventKind& kind, std::uint64_t seq) {
  // Kept apart from the chain below, where the same events must also clear `running_tool`.
  if (kind.get_if<EventKind::TurnFinished>() || kind.get_if<EventKind::Interrupted>() ||
      kind.get_if<EventKind::AgentError>())
    turn_open = false;
  if (const auto* p = kind.get_if<EventKind::PromptAccepted>()) {
    if (name.empty()) name = name_from_prompt(p->text);
    turn_open = true;
    // Images are not in the events: theirs are known only as the prompt starts.
    remember(p->request_id, p->attachment_count, p->text,
             p->attachment_count == 0 ? std::optional<std::uint64_t>(0) : std::nullopt, 0, seq, 0);
  } else if (const auto* n = kind.get_if<EventKind::SystemNote>()) {
    // An own turn is recognised by the exact text of its notes, so changing those constants would
    // leave older stored notes unrecognised.
    if (n->text == kOwnTurnNote) own_turn_open = true;
    else if (n->text == kOwnTurnEndNote) own_turn_open = false;
  } else if (const auto* r = kind.get_if<EventKind::ApprovalRequest>()) {
    open_approvals.insert(r->approval_id);
    approval_expiry[r->approval_id] = r->expires_unix;
  } else if (const auto* r = kind.get_if<EventKind::ApprovalResolved>()) {
    open_approvals.erase(r->approval_id);
    approval_expiry.erase(r->approval_id);
    resolved_approvals[r->approval_id] = seq;
  } else if (const auto* s = kind.get_if<EventKind::ToolStarted>()) {
    running_tool = s->name;
  } else if (kind.get_if<EventKind::ToolFinished>() || kind.get_if<EventKind::TurnFinished>() ||
             kind.get_if<EventKind::Interrupted>() || kind.get_if<EventKind::AgentError>()) {
    running_tool.reset();
  } else if (const auto* t = kind.get_if<EventKind::ConversationTopic>()) {
    topic = t->topic;
    if (name.empty()) name = t->topic;
  }
}

Event Conversation::writer(EventKind kind, std::uint64_t now) {
  // Must run before `kind` is moved into the event, and with the number the event is about to get.
  derive(kind, events.size() + 1);
  updated = now;
  Event event{events.size() + 1, std::move(kind)};
  events.push_back(event);
  return event;
}

std::vector<Event> Conversation::queue_prompt(QueuedPrompt prompt, std::uint64_t now) {
  std::vector<Event> made;
  while (queue.size() >= kMaxWaiting) {
    QueuedPrompt oldest = std::move(queue.front());
    queue.pop_front();
    // `writer` gives the PromptDropped exactly this number. The call also has to come before the
    // text is moved out of `oldest`.
    remember(oldest, events.size() + 1, now);
    made.push_back(writer(EventKind::PromptDropped{std::move(oldest.text)}, now));
  }
  queue.push_back(std::move(prompt));
  return made;
}

std::optional<Conversation::Taken> Conversation::take_prompt(std::uint64_t now) {
  if (current || queue.empty()) return std::nullopt;
  QueuedPrompt prompt = std::move(queue.front());
  queue.pop_front();
  Event event =
      writer(EventKind::PromptAccepted{prompt.text, prompt.request_id,
                                       static_cast<std::uint32_t>(prompt.attachments.size())},
             now);
  // `writer` has just recorded this prompt through `derive`, without its sender or time. With
  // request id 0 nothing was recorded, and the seq check keeps another prompt's entry from being
  // overwritten.
  if (!answered.empty() && answered.back().seq == event.seq) {
    answered.back().content = prompt.content;
    answered.back().sender = prompt.sender;
    answered.back().taken_unix = now;
  }
  current = prompt;
  running_since = now;
  return Taken{std::move(prompt), std::move(event)};
}

bool Conversation::cancel_prompt(std::uint32_t request_id, std::uint64_t now) {
  auto before = queue.size();
  // Remembered before removal, so a copy that its sender sends again within the window counts as a
  // repeat instead of being queued anew.
  for (const auto& p : queue)
    if (p.request_id == request_id)
      remember(p, 0, now);
  std::erase_if(queue, [&](const QueuedPrompt& p) { return p.request_id == request_id; });
  return queue.size() < before;
}

void Conversation::finish_processing() {
  current.reset();
  running_since.reset();
}

std::vector<std::uint32_t> Conversation::pending_approvals() const {
  return {open_approvals.begin(), open_approvals.end()};
}

std::size_t Conversation::live_approvals(std::uint64_t now) const {
  if (!current) return 0;
  std::size_t n = 0;
  // An approval without a known expiry counts as live; one expiring at 500 counts at 499 but no
  // longer at 500.
  for (auto id : open_approvals) {
    auto it = approval_expiry.find(id);
    if (it == approval_expiry.end() || now < it->second) ++n;
  }
  return n;
}

std::vector<EventKind> Conversation::closing_events() const {
  // In the order the host ends a turn: its approvals, its tool, then the end.
  std::vector<EventKind> closing;
  // These are only built here; the conversation's own state changes once they are passed to
  // `writer`.
  for (auto id : open_approvals) closing.push_back(EventKind::ApprovalResolved{id, false});
  if (running_tool) closing.push_back(EventKind::ToolFinished{1, ""});
  if (own_turn_open) closing.push_back(EventKind::SystemNote{std::string(kOwnTurnEndNote)});
  if (turn_open)
    closing.push_back(EventKind::AgentError{static_cast<std::uint32_t>(messages::ErrorCode::AgentFailed),
                                            std::string(kCutTurnReason)});
  return closing;
}

std::span<const Event> Conversation::from(std::uint64_t count) const {
  // Also keeps `subspan` within bounds. With 5 events, a count of 3 gives those numbered 4 and 5.
  if (count >= events.size()) return {};
  return std::span<const Event>(events).subspan(static_cast<std::size_t>(count));
}

messages::ConversationSummary Conversation::summary() const {
  return {id, name, events.size(), updated, topic, running_since.value_or(0)};
}

std::variant<Conversation, MissingEvent> Conversation::restore(const ConversationId& id,
                                                               std::vector<Event> events,
                                                               std::uint64_t updated) {
  Conversation c(id, updated);
  c.events.reserve(events.size());
  for (auto& e : events) {
    std::uint64_t expected = c.events.size() + 1;
    // Gaps and duplicates both stop here: 1, 2, 4 reports 3, and so does 1, 2, 2.
    if (e.seq != expected) return MissingEvent{expected};
    c.derive(e.kind, e.seq);
    c.events.push_back(std::move(e));
  }
  return c;
}

}  // namespace kernel::conversation
