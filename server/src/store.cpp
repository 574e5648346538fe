/*
 * Keeps the paired Clients and the Conversations in memory and on disk. Clients live in one JSON
 * file that is rewritten whole through a temporary file; a Conversation is a file of event frames
 * that grows by appending. Store::open reads the Clients first, then rebuilds the Conversations
 * from their frames and notes where each frame ends. Events then arrive by write_event, which
 * numbers and stores them, or by append_ready_frame, for an event already held in memory; both go
 * through append_frame and take the event out of memory when the file refuses it. read_frames uses
 * the noted ends to hand out stored bytes without encoding them again.
 */
#include "server/src/store.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/src/platform.hpp"
#include "kernel/src/random.hpp"
#include "server/src/settings.hpp"

#include "kernel/src/log.hpp"

#include <algorithm>
#include <system_error>
#include <tuple>

namespace server::store {

using kernel::Error;
using kernel::Result;
using kernel::success;
namespace fs = std::filesystem;
namespace strict = server::settings::strict;
using Json = nlohmann::json;

namespace {

// The name inside a Conversation's directory; loading, appending and read_frames all build their
// path from it.
constexpr const char* kEventsFile = "events.frames";

/// Owns a descriptor for the length of one call.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) (void)kernel::platform::close_descriptor(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  /// Closes now, reporting the system's text on failure.
  Result<void> close() {
    // The member becomes -1 before the system call, so the destructor does not close the same
    // number a second time, even after a failed close. By then another open could have been given
    // that number.
    return kernel::platform::close_descriptor(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

Disk& real_disk() {
  // One instance for the whole process. It is never destroyed by a Store: open wraps it in a
  // shared pointer whose deleter does nothing.
  static Disk disk;
  return disk;
}

std::string hex(const ConversationId& id) { return kernel::frame::to_hex(id); }

ConversationId random_id() {
  ConversationId id{};
  if (!kernel::random::fill(id)) {
    // The library refuses only when its generator is broken; nothing sane can follow.
    kernel::log::error("server::store", "state: náhodný zdroj selhal");
    std::abort();
  }
  return id;
}

Result<std::optional<std::uint64_t>> optional_u64(const Json& v) {
  // An explicit null counts as no value; anything else must pass the strict number check, so a
  // string or a negative number is an error and not an empty value.
  if (v.is_null()) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>(TARVO_TRY(strict::u64(v)));
}

/// The body length a frame announces (its first varint).
std::uint64_t announced_body(std::span<const std::uint8_t> frame) {
  auto v = kernel::frame::read_varint(frame);
  // 0 for bytes without a readable length. Since 0 is never above the body limit, callers treat
  // such a frame as one that needs no shortening.
  return v ? v->value : 0;
}

/// The longest text field of an event kind, if it has any.
std::string* longest_text(EventKind& kind) {
  // The pointers lead into `kind` itself, so shortening through the result changes the event in
  // place. A kind missing from the branches below yields null, and fit_to_frame then leaves its
  // event as long as it is; a new kind with text needs a branch here.
  std::vector<std::string*> texts;
  std::visit(
      [&](auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, EventKind::PromptAccepted> || std::is_same_v<K, EventKind::TextDelta> ||
                      std::is_same_v<K, EventKind::PromptDropped> || std::is_same_v<K, EventKind::SystemNote>) {
          texts.push_back(&k.text);
        } else if constexpr (std::is_same_v<K, EventKind::ToolStarted>) {
          texts.push_back(&k.name);
          texts.push_back(&k.detail);
        } else if constexpr (std::is_same_v<K, EventKind::ToolFinished>) {
          texts.push_back(&k.output);
        } else if constexpr (std::is_same_v<K, EventKind::ApprovalRequest> ||
                             std::is_same_v<K, EventKind::AgentError>) {
          texts.push_back(&k.description);
        } else if constexpr (std::is_same_v<K, EventKind::TurnFinished>) {
          texts.push_back(&k.summary);
        } else if constexpr (std::is_same_v<K, EventKind::ConversationTopic>) {
          texts.push_back(&k.topic);
        }
      },
      kind.v);
  std::string* best = nullptr;
  // On equal lengths the first field pushed wins, as only a strictly longer one replaces it.
  for (auto* t : texts)
    if (!best || t->size() > best->size()) best = t;
  return best;
}

/// Cuts `text` to at most `keep` bytes at a character boundary and marks the cut.
void shorten(std::string& text, std::size_t keep) {
  // With `keep` equal to the size, text[keep] below reads the string's terminating zero, which is
  // no continuation byte, so nothing more is dropped. For the bytes 61 C3 A9 and keep 2, text[2]
  // is the continuation A9, keep falls to 1, and the result is the first letter and the mark. The
  // mark comes on top of `keep`: three more bytes in UTF-8.
  if (keep > text.size()) keep = text.size();
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  text += "\u2026";
}

/// Rebuilds the values derived from the events after events were taken out.
void rederive(Conversation& c) {
  // Replays the remaining events as loading does and takes over just the values that follow from
  // them. The queue and the current prompt are left alone, as they are not among these;
  // append_ready_frame puts them right itself. When the replay reports a missing event, the old
  // values stay.
  auto rebuilt = Conversation::restore(c.id, c.events, c.updated);
  if (auto* r = std::get_if<Conversation>(&rebuilt)) {
    c.name = std::move(r->name);
    c.topic = std::move(r->topic);
    c.open_approvals = std::move(r->open_approvals);
    c.approval_expiry = std::move(r->approval_expiry);
    c.running_tool = std::move(r->running_tool);
    c.turn_open = r->turn_open;
    c.own_turn_open = r->own_turn_open;
  }
  // Runs in either case, so what the Conversation remembers by event number does not outlast the
  // events taken out.
  c.forget_after(c.events.size());
}

}  // namespace

// --- Disk -------------------------------------------------------------------

Result<void> Disk::write(int fd, std::span<const std::uint8_t> bytes) {
  return kernel::platform::write_all(fd, bytes);
}

Result<void> Disk::sync(int fd) { return kernel::platform::sync_fd(fd); }
Result<void> Disk::sync_dir(const fs::path& dir) { return kernel::platform::sync_dir(dir); }

// --- Authorized Clients -----------------------------------------------------

nlohmann::ordered_json AuthorizedClient::to_json() const {
  nlohmann::ordered_json j;
  j["fingerprint"] = fingerprint;
  j["name"] = name;
  j["paired_unix"] = paired_unix;
  // Written as null when the Client has not connected yet; from_json reads null and an absent
  // field alike as no time.
  j["last_connected_unix"] = last_connected_unix ? nlohmann::ordered_json(*last_connected_unix) : nullptr;
  j["push_token"] = push_token;
  j["push_platform"] = push_platform;
  return j;
}

std::string AuthorizedClient::compact() const {
  // The replace handler puts a substitute character where a string is not valid UTF-8. The
  // library's default handler would throw from dump instead.
  return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Fingerprint, name and pairing time must be there; the other three may be absent and keep their
// defaults, so a file without them still loads. A field that is present with the wrong type is an
// error in either group.
Result<AuthorizedClient> AuthorizedClient::from_json(const Json& v) {
  if (!v.is_object()) return strict::invalid_type(v, "struct AuthorizedClient");
  AuthorizedClient c;
  auto it = v.find("fingerprint");
  if (it == v.end()) return strict::missing_field("fingerprint");
  c.fingerprint = TARVO_TRY(strict::text(*it));
  it = v.find("name");
  if (it == v.end()) return strict::missing_field("name");
  c.name = TARVO_TRY(strict::text(*it));
  it = v.find("paired_unix");
  if (it == v.end()) return strict::missing_field("paired_unix");
  c.paired_unix = TARVO_TRY(strict::u64(*it));
  if (it = v.find("last_connected_unix"); it != v.end()) c.last_connected_unix = TARVO_TRY(optional_u64(*it));
  if (it = v.find("push_token"); it != v.end()) c.push_token = TARVO_TRY(strict::text(*it));
  if (it = v.find("push_platform"); it != v.end()) c.push_platform = TARVO_TRY(strict::u32(*it));
  return c;
}

Result<AuthorizedClient> AuthorizedClient::parse(std::string_view text) {
  return from_json(TARVO_TRY(strict::parse(text)));
}

fs::path clients_path(const fs::path& state_dir) { return state_dir / "clients.json"; }

std::string clients_text(const std::vector<AuthorizedClient>& clients) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : clients) list.push_back(c.to_json());
  nlohmann::ordered_json file;
  file["clients"] = std::move(list);
  return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Whoever opens `path` meanwhile sees the old content or the new, not a mixture, because the
// rename swaps a finished file in. The order is fixed: restrict the mode, write, flush, close,
// rename, flush the directory. An error before the rename leaves the old file as it was.
Result<void> write_atomically(const fs::path& path, std::span<const std::uint8_t> bytes, Disk* disk) {
  Disk& d = disk ? *disk : real_disk();
  fs::path temp = path;
  // Replaces the extension, so clients.json is written as clients.new beside it. The rename needs
  // both in one directory, and kOwnEntries in state_dir.hpp lists this very name; a change here
  // has to be made there too.
  temp.replace_extension("new");
  const auto write_context = fmt::format("zápis {}", temp.string());
  {
    auto opened = kernel::platform::open_truncated(temp);
    if (!opened) return std::move(opened).error().context(write_context);
    Fd fd(*opened);
    // A stray temporary file of a wider mode would pass it on over the rename.
    TARVO_TRY(kernel::platform::make_owner_only(fd.get()).context(write_context));
    TARVO_TRY(d.write(fd.get(), bytes).context(write_context));
    // Flushed before the rename: otherwise a power loss can leave an empty
    // clients.json behind the rename and every pairing would be lost.
    TARVO_TRY(d.sync(fd.get()).context(write_context));
    // Closed by hand and not by the destructor, which would swallow a failure; the rename must not
    // happen after one.
    TARVO_TRY(fd.close().context(write_context));
  }
  const auto rename_context = fmt::format("přejmenování na {}", path.string());
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) return Error(ec.message()).context(rename_context);
  // A bare file name has an empty parent path, which stands for the current directory.
  fs::path parent = path.parent_path();
  // The rename itself reaches the device with the directory. An error from here is returned
  // although the new file already stands under its final name.
  TARVO_TRY(d.sync_dir(parent.empty() ? fs::path(".") : parent).context(rename_context));
  return success();
}

Result<void> Store::write_clients() const {
  const std::string text = clients_text(clients);
  return write_atomically(clients_path(dir), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                          disk_.get());
}

bool Store::is_authorized(std::string_view fingerprint) const {
  return std::any_of(clients.begin(), clients.end(), [&](const auto& c) { return c.fingerprint == fingerprint; });
}

Result<void> Store::add_client(std::string_view fingerprint, std::string_view name, std::uint64_t now) {
  // A fingerprint occurs once in the list: pairing again changes the name and keeps the first
  // pairing time, the last connection and the push token.
  auto it = std::find_if(clients.begin(), clients.end(), [&](const auto& c) { return c.fingerprint == fingerprint; });
  if (it != clients.end())
    it->name = std::string(name);
  else
    clients.push_back(AuthorizedClient{std::string(fingerprint), std::string(name), now, std::nullopt, "", 0});
  return write_clients();
}

Result<bool> Store::remove_client(std::string_view fingerprint) {
  auto removed = std::erase_if(clients, [&](const auto& c) { return c.fingerprint == fingerprint; });
  // False means that no such Client was known; the file is then not written at all.
  if (removed == 0) return false;
  TARVO_TRY(write_clients());
  return true;
}

Result<void> Store::record_connection(std::string_view fingerprint, std::uint64_t now) {
  auto it = std::find_if(clients.begin(), clients.end(), [&](const auto& c) { return c.fingerprint == fingerprint; });
  // An unknown fingerprint is no error and adds no entry; only add_client makes one.
  if (it == clients.end()) return success();
  it->last_connected_unix = now;
  return write_clients();
}

Result<void> Store::set_push(std::string_view fingerprint, std::string_view token, std::uint32_t platform) {
  auto it = std::find_if(clients.begin(), clients.end(), [&](const auto& c) { return c.fingerprint == fingerprint; });
  // A Client that reports the same token and platform again costs no rewrite of the file, with its
  // two flushes.
  if (it == clients.end() || (it->push_token == token && it->push_platform == platform)) return success();
  it->push_token = std::string(token);
  it->push_platform = platform;
  return write_clients();
}

std::vector<std::string> Store::fingerprints() const {
  std::vector<std::string> out;
  for (const auto& c : clients) out.push_back(c.fingerprint);
  return out;
}

std::vector<std::pair<std::string, std::uint32_t>> Store::push_targets() const {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& c : clients)
    if (!c.push_token.empty()) out.emplace_back(c.push_token, c.push_platform);
  return out;
}

// --- Opening ----------------------------------------------------------------

Result<Store> Store::open(fs::path dir, Options options) {
  Store s;
  s.dir = std::move(dir);
  // An injected disk is shared with its owner, while the process-wide one gets an empty deleter
  // because it is a static object.
  s.disk_ = options.disk ? std::move(options.disk) : std::shared_ptr<Disk>(&real_disk(), [](Disk*) {});
  s.random_id_ = options.random_id ? std::move(options.random_id) : random_id;

  std::error_code ec;
  // Has to come before load_conversations, which lists this directory and fails when it is not
  // there. On a first start it creates the state directory along with it.
  TARVO_TRY(kernel::platform::create_private_dirs(s.dir / "conversations")
                .context(fmt::format("vytvoření adresáře stavu {}", s.dir.string())));

  const fs::path path = clients_path(s.dir);
  auto status = fs::symlink_status(path, ec);
  // Only a path with nothing at it means that no Client is paired. Whatever else is there must
  // read and parse, even a link that leads nowhere; otherwise opening fails. Going on with an
  // empty list would let the next write_clients replace the pairings in the file.
  if (!(ec && status.type() == fs::file_type::not_found)) {
    auto text = strict::read_utf8(path);
    if (!text) return std::move(text).error().context(fmt::format("čtení {}", path.string()));
    auto parsed = [&]() -> Result<std::vector<AuthorizedClient>> {
      Json j = TARVO_TRY(strict::parse(*text));
      if (!j.is_object()) return strict::invalid_type(j, "struct ClientsFile");
      auto list = j.find("clients");
      if (list == j.end()) return strict::missing_field("clients");
      if (!list->is_array()) return strict::invalid_type(*list, "a sequence");
      std::vector<AuthorizedClient> out;
      // One bad entry fails the whole list, so no Client drops out unnoticed and is then lost at
      // the next rewrite.
      for (const auto& c : *list) out.push_back(TARVO_TRY(AuthorizedClient::from_json(c)));
      return out;
    }();
    if (!parsed) return std::move(parsed).error().context(fmt::format("{} není platný JSON", path.string()));
    s.clients = std::move(*parsed);
  }

  TARVO_TRY(s.load_conversations());
  return s;
}

namespace {

/// What a stored PromptAccepted frame says of its prompt beyond the event.
struct TakenRecord {
  // Kept beside the events because Event has no place for them: stored_frame adds sender and time
  // to the frame's map, and load_conversations hands them to the Conversation through recall.
  std::uint64_t seq = 0, sender = 0, at = 0;
};

/// The events of one file, cutting back an incomplete last frame.
Result<std::vector<Event>> read_events(const fs::path& path, std::string_view bytes_text,
                                       std::vector<std::uint64_t>& ends, std::vector<TakenRecord>& taken) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(bytes_text.data()), bytes_text.size());
  std::vector<Event> events;
  // A crash can leave the file's new size on the device without its data:
  // zero bytes after the last whole frame are such a torn tail, not frames.
  std::size_t data_end = bytes.size();
  while (data_end > 0 && bytes[data_end - 1] == 0) --data_end;
  const auto context = [&] { return fmt::format("čtení {}", path.string()); };
  std::size_t pos = 0;
  // The bound only decides whether another frame may begin; the frame is read from the untrimmed
  // bytes. A last frame that itself ends in zeros is thus read whole: with 100 bytes and a zero at
  // the end, data_end is 99, the frame before it still reads to 100, and nothing is cut.
  while (pos < data_end) {
    auto next = kernel::frame::read_frame(bytes.subspan(pos));
    // No result means that the bytes end inside a frame: the tail is cut off below. A frame that
    // is complete but malformed is an error instead, and the file stays untouched.
    if (!next) break;
    if (!next->ok()) return std::move(*next).error().context(context());
    const auto& f = next->value();
    // This check also lets the Event be taken out of the decoded message below without testing the
    // pointer.
    if (f.kind != 3) return Error::format("{} obsahuje zprávu typu {}, čekala se událost", path.string(), f.kind);
    auto decoded = kernel::messages::Conversational::from_body(f.kind, f.body);
    if (!decoded) return std::move(decoded).error().context(context());
    auto msg = std::move(*decoded);
    events.push_back(std::move(*std::get_if<Event>(&msg.v)));
    if (events.back().kind.get_if<EventKind::PromptAccepted>()) {
      // An older file names no sender: its prompts are repeated by none.
      if (auto m = kernel::frame::read_map(f.body); m && kernel::frame::defaulted_u64(*m, kTakenSenderKey) != 0)
        taken.push_back({events.back().seq, kernel::frame::defaulted_u64(*m, kTakenSenderKey),
                         kernel::frame::defaulted_u64(*m, kTakenAtKey)});
    }
    pos += f.used;
    // Offset just past the frame, counted from the start of the file; entry i belongs to event i +
    // 1. Frames of 40 and 60 bytes give 40 and 100, so event 2 occupies the bytes from 40 up to
    // 100.
    ends.push_back(pos);
  }
  if (pos < bytes.size()) {
    kernel::log::warn("server::store", "stav: {} končí neúplným rámcem ({} B), zahazuji ho", path.string(), bytes.size() - pos);
    // Later appends must start at a frame boundary; when the cut is not
    // possible the file would only get worse, so opening fails instead.
    TARVO_TRY(kernel::platform::truncate(path, pos).context(fmt::format("zkrácení {}", path.string())));
  }
  return events;
}

}  // namespace

Result<void> Store::load_conversations() {
  const fs::path root = dir / "conversations";
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return Error(ec.message()).context(fmt::format("čtení {}", root.string()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error(ec.message());
    const auto& entry = *it;
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    auto raw = kernel::frame::from_hex(name);
    if (!raw) {
      kernel::log::warn("server::store", "state: {} není identifikátor Konverzace, přeskakuji", name);
      continue;
    }
    // An id is 16 bytes, thus 32 hex digits; a directory named by hex of another length is passed
    // over.
    if (raw->size() != 16) continue;
    ConversationId id{};
    std::copy(raw->begin(), raw->end(), id.begin());

    const fs::path file = entry.path() / kEventsFile;
    std::vector<Event> events;
    std::uint64_t updated = 0;
    FrameIndex index;
    std::vector<TakenRecord> taken;
    auto bytes = kernel::platform::read_file_if_exists(file);
    if (!bytes) return std::move(bytes).error().context(fmt::format("čtení {}", file.string()));
    // A directory without an event file is a Conversation that was created and got no event yet:
    // it loads empty, with update time 0 and an empty frame index.
    if (*bytes) {
      updated = kernel::platform::modified_unix(file);
      events = TARVO_TRY(read_events(file, **bytes, index.ends, taken));
    }
    frames_.insert_or_assign(id, std::move(index));
    auto restored = Conversation::restore(id, std::move(events), updated);
    // A gap in the numbering stops the whole opening. Events are found by number as their position
    // in the list, and a gap would shift that.
    if (auto* missing = std::get_if<kernel::conversation::MissingEvent>(&restored))
      return Error::format("záznam {} je poškozený: chybí událost {}", file.string(), missing->seq);
    auto& c = std::get<Conversation>(restored);
    // After restore, which is given the events alone and so cannot know the senders.
    for (const auto& t : taken) c.recall(t.seq, t.sender, t.at);
    conversations.insert_or_assign(id, std::move(c));
  }
  for (const auto& [id, c] : conversations) {
    // The latest update wins, and on equal times the greater id, so the choice does not depend on
    // the order of the map.
    if (!last || std::tie(c.updated, id) >= std::tie(conversations.at(*last).updated, *last)) last = id;
  }
  return success();
}

// --- Conversations ----------------------------------------------------------

fs::path Store::conversation_dir(const ConversationId& id) const { return dir / "conversations" / hex(id); }

Conversation* Store::get_mut(const ConversationId& id) {
  auto it = conversations.find(id);
  return it == conversations.end() ? nullptr : &it->second;
}

Result<ConversationId> Store::create(std::uint64_t now) {
  ConversationId id = random_id_();
  // The directory comes first: when it cannot be made, neither the map nor `last` has changed.
  TARVO_TRY(kernel::platform::create_private_dirs(conversation_dir(id))
                .context(fmt::format("založení Konverzace {}", hex(id))));
  conversations.insert_or_assign(id, Conversation(id, now));
  frames_.insert_or_assign(id, FrameIndex{});
  last = id;
  return id;
}

Result<Event> Store::write_event(const ConversationId& id, EventKind kind, std::uint64_t now,
                                 std::uint64_t sender) {
  Conversation* c = get_mut(id);
  if (!c) return Error::format("Konverzace {} neexistuje", hex(id));
  // Shortened before it is numbered, so memory and file hold the same event.
  Event probe{c->events.size() + 1, std::move(kind)};
  // The number is part of the frame's size, so the probe carries the one the event is about to
  // get, the count of events plus one.
  fit_to_frame(probe);

  // What the writer changes, to be put back when the append fails.
  auto name = c->name;
  auto topic = c->topic;
  auto approvals = c->open_approvals;
  auto expiry = c->approval_expiry;
  auto tool = c->running_tool;
  bool turn_open = c->turn_open;
  bool own_turn_open = c->own_turn_open;
  auto updated = c->updated;
  // Good for one call, since it moves the saved values back; both failure paths return right after
  // it. The event is popped first because forget_after is given the count that remains.
  auto undo = [&] {
    c->events.pop_back();
    c->forget_after(c->events.size());
    c->name = std::move(name);
    c->topic = std::move(topic);
    c->open_approvals = std::move(approvals);
    c->approval_expiry = std::move(expiry);
    c->running_tool = std::move(tool);
    c->turn_open = turn_open;
    c->own_turn_open = own_turn_open;
    c->updated = updated;
  };

  // From here the event is in memory but not in the file, so each failure until the append
  // succeeds has to run undo. Otherwise the next event would get a number that leaves a gap in the
  // file.
  Event event = c->writer(std::move(probe.kind), now);
  // Must precede stored_frame, which asks the Conversation for this record to put it into the
  // frame. A sender of 0 means that none is known, and nothing is recorded.
  if (sender != 0 && event.kind.get_if<EventKind::PromptAccepted>()) c->recall(event.seq, sender, now);
  auto bytes = stored_frame(*c, event);
  if (!bytes) {
    undo();
    return std::move(bytes).error();
  }
  if (auto r = append_frame(conversation_dir(id), *bytes, disk_.get()); !r) {
    undo();
    return std::move(r).error();
  }
  note_appended(id, event.seq, bytes->size());
  last = id;
  return event;
}

Result<void> Store::append_ready_frame(const ConversationId& id, std::span<const std::uint8_t> frame_bytes) {
  // Only an event frame that loading accepts may reach the file.
  auto parsed = kernel::frame::read_frame_limited(frame_bytes, kernel::frame::kVarintMax);
  if (!parsed) return Error("neúplný rámec události");
  if (!parsed->ok()) return std::move(*parsed).error();
  if (parsed->value().kind != 3)
    return Error::format("rámec typu {} není událost", parsed->value().kind);
  if (parsed->value().used != frame_bytes.size()) return Error("za rámcem události následují další bajty");
  auto msg = TARVO_TRY(kernel::messages::Conversational::from_body(3, parsed->value().body));
  Event event = std::move(*std::get_if<Event>(&msg.v));
  Conversation* c = get_mut(id);

  // Declared outside the block because `frame_bytes` then points into it and is used until the
  // append is done; `recorded` below is kept the same way.
  Bytes refitted;
  if (announced_body(frame_bytes) > kernel::frame::kBodyLimit) {
    fit_to_frame(event);
    refitted = TARVO_TRY(event_frame(event));
    frame_bytes = refitted;
    // The event in memory takes the shortened text too, so that both hold the same. The position
    // is checked against the number, as the Conversation may be unknown or may not hold this
    // event.
    if (c && event.seq >= 1 && event.seq <= c->events.size() && c->events[event.seq - 1].seq == event.seq)
      c->events[event.seq - 1].kind = event.kind;
  }

  Bytes recorded;
  // The ready frame does not carry the sender and time that the Conversation remembers for this
  // prompt, so it is encoded again with them; without that, a restart would forget them.
  if (c && event.kind.get_if<EventKind::PromptAccepted>() && c->taken(event.seq)) {
    recorded = TARVO_TRY(stored_frame(*c, event));
    frame_bytes = recorded;
  }

  if (auto r = append_frame(conversation_dir(id), frame_bytes, disk_.get()); !r) {
    // Leaving it in memory would give the next event a number the file lacks.
    if (c && event.seq >= 1 && event.seq <= c->events.size() && c->events[event.seq - 1].seq == event.seq) {
      // Drops this event and any after it, as those would follow a number that the file does not
      // have.
      c->events.resize(event.seq - 1);
      rederive(*c);
      // A prompt whose acceptance was not stored goes back to wait first in line.
      const auto* accepted = event.kind.get_if<EventKind::PromptAccepted>();
      // Only when the prompt being run is the very one whose acceptance was lost; another current
      // prompt stays in place.
      if (accepted && c->current && c->current->request_id == accepted->request_id) {
        c->queue.push_front(std::move(*c->current));
        c->current.reset();
        c->running_since.reset();
      }
    }
    return std::move(r).error();
  }
  note_appended(id, event.seq, frame_bytes.size());
  last = id;
  return success();
}

Result<std::vector<ConversationId>> Store::close_cut_turns(std::uint64_t now) {
  std::vector<ConversationId> closed;
  // write_event makes its Conversation the last one. Closing turns is no use of a Conversation, so
  // the earlier choice is put back, on failure as well.
  const auto kept = last;
  for (auto& [id, c] : conversations) {
    auto closing = c.closing_events();
    if (closing.empty()) continue;
    for (auto& kind : closing) {
      // Adds events to a Conversation already in the map and no new Conversation, so the loop over
      // the map stays valid.
      auto written = write_event(id, std::move(kind), now);
      if (!written) {
        last = kept;
        return std::move(written).error();
      }
    }
    closed.push_back(id);
  }
  last = kept;
  return closed;
}

Result<ConversationId> Store::last_or_create(std::uint64_t now) {
  // `last` may be unset or name a Conversation that is gone; then the most recently updated one is
  // chosen by the same rule as at loading, and remembered.
  if (last && conversations.contains(*last)) return *last;
  if (conversations.empty()) return create(now);
  const ConversationId* best = nullptr;
  for (const auto& [id, c] : conversations)
    if (!best || std::tie(c.updated, id) >= std::tie(conversations.at(*best).updated, *best)) best = &id;
  last = *best;
  return *best;
}

void Store::note_appended(const ConversationId& id, std::uint64_t seq, std::size_t size) {
  FrameIndex& index = frames_[id];
  if (index.broken) return;
  // The index holds only while events arrive in unbroken order. With ends 40 and 100, event 3 of
  // 25 bytes adds 125; event 5 in its place marks the index broken, later calls do nothing, and
  // read_frames declines this Conversation.
  if (seq != index.ends.size() + 1) {
    index.broken = true;
    index.ends = {};
    return;
  }
  index.ends.push_back((index.ends.empty() ? 0 : index.ends.back()) + size);
}

std::optional<std::size_t> Store::read_frames(const ConversationId& id, std::uint64_t after_seq,
                                              std::size_t max_frames, std::size_t max_bytes, Bytes& out,
                                              std::vector<std::size_t>& sizes) const {
  auto c = conversations.find(id);
  auto it = frames_.find(id);
  // An empty result means that the file cannot serve the request and the caller has to take the
  // events from memory. That differs from 0, which says that there is nothing after `after_seq`.
  if (c == conversations.end() || it == frames_.end() || it->second.broken) return std::nullopt;
  const auto& ends = it->second.ends;
  // Every event in memory must be in the file, or the numbers would not match.
  if (ends.size() != c->second.events.size()) return std::nullopt;
  if (after_seq >= ends.size()) return std::size_t{0};
  const std::uint64_t from = after_seq == 0 ? 0 : ends[after_seq - 1];
  std::size_t count = 0;
  std::uint64_t to = from;
  for (std::uint64_t seq = after_seq + 1; seq <= ends.size(); ++seq) {
    // Tested before a frame is added, so the last one may go past max_bytes, and a single large
    // frame still gets through. With ends 40, 100 and 125, after_seq 1 and max_bytes 50, event 2
    // is taken with its 60 bytes and event 3 is not.
    if (count >= max_frames || to - from >= max_bytes) break;
    to = ends[seq - 1];
    ++count;
  }
  const fs::path path = conversation_dir(id) / kEventsFile;
  auto opened = kernel::platform::open_read(path);
  if (!opened) return std::nullopt;
  Fd fd(*opened);
  // Both outputs are appended to. Their former lengths are kept so that a failed check can take
  // back exactly what this call added.
  const std::size_t base = out.size();
  const std::size_t sizes_base = sizes.size();
  out.resize(base + std::size_t(to - from));
  const std::size_t done =
      kernel::platform::read_at(fd.get(), std::span(out).subspan(base, std::size_t(to - from)), from);
  // What is sent must be whole event frames where the index has them; a file
  // changed behind the store's back is not sent as it is.
  bool whole = done == to - from;
  std::span<const std::uint8_t> got(out.data() + base, done);
  std::uint64_t at = from;
  for (std::uint64_t seq = after_seq + 1; whole && seq <= after_seq + count; ++seq) {
    const std::size_t size = std::size_t(ends[seq - 1] - at);
    auto length = kernel::frame::read_varint(got);
    auto kind = length ? kernel::frame::read_varint(got.subspan(length->used)) : std::nullopt;
    // Checks the head of the frame without decoding its body: kind 3, and the two head numbers
    // plus the announced body must fill the indexed span. A length of 2 bytes announcing 200 and a
    // kind of 1 byte need a span of 203.
    whole = kind && kind->value == 3 && length->used + kind->used + length->value == size;
    got = got.subspan(size);
    at = ends[seq - 1];
    sizes.push_back(size);
  }
  if (!whole) {
    kernel::log::warn("server::store", "state: {} neodpovídá uloženým událostem, posílám je z paměti", path.string());
    out.resize(base);
    sizes.resize(sizes_base);
    return std::nullopt;
  }
  return count;
}

// --- Event files ------------------------------------------------------------

Result<void> append_frame(const fs::path& conversation_dir, std::span<const std::uint8_t> frame_bytes, Disk* disk) {
  Disk& d = disk ? *disk : real_disk();
  TARVO_TRY(kernel::platform::create_private_dirs(conversation_dir));
  const fs::path path = conversation_dir / kEventsFile;
  auto opened = kernel::platform::open_append(path);
  if (!opened) return std::move(opened).error().context(fmt::format("otevření {}", path.string()));
  const bool created = opened->created;
  Fd fd(opened->fd);
  // The length before the write is what cut_back returns to. This relies on nobody else appending
  // to the file during the call.
  auto size = kernel::platform::file_size(fd.get());
  if (!size) return std::move(size).error().context(fmt::format("otevření {}", path.string()));
  const std::uint64_t before = *size;

  // A torn frame would end the file (cut at the next opening) or, followed by
  // the next append, break it in the middle: cut back whatever went in.
  auto cut_back = [&](Error e) -> Result<void> {
    // The result of the flush is dropped: the caller needs the error that led here, not one from
    // the clean-up.
    if (kernel::platform::truncate(fd.get(), before)) (void)d.sync(fd.get());
    return e;
  };
  if (auto w = d.write(fd.get(), frame_bytes); !w)
    return cut_back(std::move(w).error().context(fmt::format("zápis do {}", path.string())));
  if (auto s = d.sync(fd.get()); !s) return cut_back(std::move(s).error());
  // The frame is on the device: from here the event counts as stored. Taking
  // it back now would let the next event reuse its number, and the next
  // opening would refuse the file for the gap.
  if (auto c = fd.close(); !c)
    kernel::log::warn("server::store", "state: zavření {} selhalo: {:#}", path.string(), c.error());
  // A new file is only durable once its directory entry is.
  if (created) {
    if (auto s = d.sync_dir(conversation_dir); !s)
      kernel::log::warn("server::store", "state: zápis adresáře {} na disk selhal: {:#}", conversation_dir.string(),
                        s.error());
  }
  return success();
}

Result<Bytes> frame(std::uint64_t kind, std::span<const std::uint8_t> body) {
  return kernel::frame::write_frame(kind, body);
}

Result<Bytes> event_frame(const Event& event) { return kernel::messages::Conversational(event).to_frame(); }

Result<Bytes> stored_frame(const Conversation& c, const Event& event) {
  auto plain = TARVO_TRY(event_frame(event));
  // Only an accepted prompt with a remembered sender gets the two extra keys, which read_events
  // reads back at the next opening; any other event is stored as its plain frame.
  const auto taken = event.kind.get_if<EventKind::PromptAccepted>() ? c.taken(event.seq) : std::nullopt;
  if (!taken) return plain;
  auto parsed = kernel::frame::read_frame_limited(plain, kernel::frame::kVarintMax);
  if (!parsed || !parsed->ok()) return plain;
  auto m = TARVO_TRY(kernel::frame::read_map(parsed->value().body));
  m[kTakenSenderKey] = kernel::cbor::Value::uint(taken->first);
  m[kTakenAtKey] = kernel::cbor::Value::uint(taken->second);
  auto body = TARVO_TRY(kernel::frame::write_map(m));
  // Past the limit the record goes: the prompt is then only not recognised.
  if (body.size() > kernel::frame::kBodyLimit) return plain;
  return kernel::frame::write_frame(3, body);
}

void fit_to_frame(Event& event) {
  // Repeated because one cut may not be enough: a started tool has a name and a detail, and once
  // the longer is cut the other can be the longest. An event that cannot be encoded, or has no
  // text to cut, is left as it is.
  for (;;) {
    auto bytes = event_frame(event);
    if (!bytes) return;
    const std::uint64_t body = announced_body(*bytes);
    if (body <= kernel::frame::kBodyLimit) return;
    std::string* text = longest_text(event.kind);
    if (!text || text->empty()) return;
    const std::uint64_t excess = body - kernel::frame::kBodyLimit;
    // Room for the mark and a shorter length head of the string.
    const std::uint64_t cut = excess + 16;
    // With a body 100 bytes over the limit, cut is 116: a text of 5000 bytes keeps 4884 and gains
    // the 3-byte mark, 113 fewer in all. A text no longer than the cut is reduced to the mark
    // alone.
    shorten(*text, cut >= text->size() ? 0 : text->size() - static_cast<std::size_t>(cut));
  }
}

}  // namespace server::store
