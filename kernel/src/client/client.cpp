// The Kernel's own state: its opening (the guide seeded while unpaired), its
// options, subscribers and their events, pairing changes, and the cache and
// file helpers. Its task and the channels it serves are connection.cpp's.
#include "kernel/src/client/client.hpp"

#include "kernel/src/ascii.hpp"
#include "kernel/src/client/internal.hpp"
#include "kernel/src/frame.hpp"
#include "kernel/src/guide.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/utf8.hpp"

#include <algorithm>
#include <system_error>

namespace kernel::client {

namespace fs = std::filesystem;
using messages::Event;
using messages::EventKind;

namespace {

/// Seeds the guide conversation unless it already holds events. A guide
/// conversation that cannot be read is built in, so it is removed and seeded
/// again rather than failing every later opening.
Result<void> seed_guide(const storage::Storage& storage) {
  auto cursor = storage.cursor(kGuideConversation);
  // Any cursor above zero counts as seeded, so events already stored are not appended again.
  if (cursor && *cursor != 0) return success();
  if (!cursor) {
    log::warn(kTarget, "jádro: Konverzaci průvodce nelze přečíst, zakládám ji znovu: {:#}",
              cursor.error());
    std::error_code ec;
    fs::remove_all(storage.conversation_dir(kGuideConversation), ec);
    if (ec) return Error(ec.message());
  }
  TARVO_TRY(storage.create_conversation(kGuideConversation));
  const Event events[] = {
      {1, EventKind::PromptAccepted{.text = std::string(guide::kWelcomePrompt),
                                    .request_id = 0,
                                    .attachment_count = 0}},
      {2, EventKind::TextDelta{.text = std::string(guide::kWelcomeText)}},
      {3, EventKind::TurnFinished{.summary = std::string(guide::kWelcomeSummary)}},
  };
  // The numbers 1 to 3 must stay consecutive from an empty conversation, because the storage takes
  // just the next sequence number. The returned flag is dropped; an error still ends the seeding.
  for (const auto& event : events) (void)TARVO_TRY(storage.append_event(kGuideConversation, event));
  return success();
}

}  // namespace

std::string KernelError::display() const { return fmt::format("{} ({})", text, code); }

AfterDownload::~AfterDownload() {
  // A moved-from object has an empty pointer and stays silent, so handing the object on yields one
  // event, from its last holder.
  if (kernel_) kernel_->emit(KernelEvent::Downloaded{.value = value_, .number = 0, .byte = 0});
}

Kernel::Kernel(storage::Storage storage, identity::Persistent identity)
    : storage_(std::move(storage)),
      identity_(std::move(identity)),
      network_changes_(runtime::watch<std::uint64_t>(0).first),
      epoch_changes_(runtime::watch<std::uint64_t>(0).first) {
  // Ids differ from those of an earlier run, so a Server that recognises a
  // prompt sent again by its id never takes a new prompt for an old one.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The 32-bit product wraps: 1,700,000,000 seconds gives 13,600,000,000, stored as 715,098,112.
  // Each second moves the starting point by 8, and the range comes round after 2^29 seconds, about
  // 17 years.
  request_ids_.store(static_cast<std::uint32_t>(now.count()) * 8u);
}

Result<std::shared_ptr<Kernel>> Kernel::open(const fs::path& dir) {
  auto storage = TARVO_TRY(storage::Storage::open(dir));
  auto identity = TARVO_TRY(identity::Persistent::load_or_create(dir / "identity", "client"));
  // A pairing record that cannot be read fails the opening here; it is not taken for an unpaired
  // state, which would lay the guide over the mirror copy.
  auto record = TARVO_TRY(storage.pairing());
  if (!record) {
    TARVO_TRY(guide::unpack(storage.mirror()));
    TARVO_TRY(seed_guide(storage));
  }
  // The constructor is private, so `std::make_shared` cannot reach it.
  return std::shared_ptr<Kernel>(new Kernel(std::move(storage), std::move(identity)));
}

PathChoice Kernel::path_choice() const {
  std::lock_guard lock(options_lock_);
  return path_choice_;
}

void Kernel::set_path_choice(PathChoice choice) {
  std::lock_guard lock(options_lock_);
  path_choice_ = choice;
}

std::pair<std::string, std::string> Kernel::agent_options() const {
  // One lock covers both strings, so a caller never gets the model of one setting with the effort
  // of another.
  std::lock_guard lock(options_lock_);
  return {model_, effort_};
}

void Kernel::set_agent_options(std::string model, std::string effort) {
  std::lock_guard lock(options_lock_);
  model_ = std::move(model);
  effort_ = std::move(effort);
}

Result<messages::ConversationSummary> Kernel::guide_summary() const {
  messages::ConversationSummary s;
  s.id = kGuideConversation;
  s.name = std::string(kGuideName);
  s.last_seq = TARVO_TRY(storage_.cursor(kGuideConversation));
  return s;
}

Result<void> Kernel::receive_event(const ConversationId& conversation, const Event& event) {
  // The event is stored before it is reported, so a subscriber that reads the storage from
  // `on_event` finds it there. When storing fails, the error is returned and nothing is emitted.
  bool stored = TARVO_TRY(storage_.append_event(conversation, event));
  if (stored) {
    emit(KernelEvent::ConversationEvent{.conversation = conversation, .event = event});
    return success();
  }
  // The level is tested first because the cursor is read for the log line alone; a failed read
  // merely omits that line.
  if (log::enabled(kTarget, log::Level::debug)) {
    if (auto cursor = storage_.cursor(conversation))
      log::debug(kTarget, "jádro: událost {} mimo pořadí, zahazuji (kurzor {})", event.seq, *cursor);
  }
  return success();
}

bool Kernel::without_server() const {
  auto record = storage_.pairing();
  // Two layers are tested: `record` says the read succeeded, `*record` that a pairing exists.
  return record && !*record;
}

Result<std::optional<std::string>> Kernel::active_connection() const {
  auto record = TARVO_TRY(storage_.pairing());
  if (!record) return std::optional<std::string>{};
  return std::optional<std::string>(record->server_fingerprint);
}

void Kernel::emit(const KernelEvent& event) {
  std::vector<std::shared_ptr<Subscriber>> copy;
  {
    std::lock_guard lock(subscribers_lock_);
    // The copied pointers keep each subscriber alive through its call. One added during the loop
    // misses this event.
    copy = subscribers_;
  }
  for (const auto& subscriber : copy) subscriber->on_event(event);
}

void Kernel::phase(std::uint8_t phase) {
  emit(KernelEvent::Phase{.counter = phase_counter_.load(), .phase = phase});
}

void Kernel::subscribe(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(subscribers_lock_);
  subscribers_.push_back(std::move(subscriber));
}

Result<void> Kernel::prune_cache(const fs::path& file, std::uint64_t budget) const {
  // The qualification is needed: inside the class the member's name hides the free function.
  return client::prune_cache(storage_.cache(), file, budget);
}

// ---- Free functions ----------------------------------------------------------

Result<void> prune_cache(const fs::path& cache, const fs::path& file, std::uint64_t budget) {
  const fs::path dir = file.parent_path();
  // A bare file name has an empty parent, while a root path is its own parent, so each needs its
  // own test.
  if (dir.empty() || file == file.root_path()) return Error("mezipaměť nemá rodiče");
  std::error_code ec;
  auto canonical_dir = fs::weakly_canonical(dir, ec);
  auto canonical_cache = ec ? fs::path() : fs::weakly_canonical(cache, ec);
  // Both sides are resolved first, so links and ".." do not affect the comparison. The directories
  // must be equal; a file in a subdirectory of the cache is refused.
  if (ec || canonical_dir != canonical_cache)
    return Error::format("{} neleží v mezipaměti {}", file.string(), cache.string());

  struct Entry {
    fs::file_time_type mtime;
    std::uint64_t size;
    fs::path path;
  };
  std::vector<Entry> entries;
  // Iterating `dir` as the caller spelled it, not its canonical form, gives entry paths that
  // compare equal to `file` below. With the canonical form, `file` could go unrecognised and be
  // deleted.
  fs::directory_iterator it(dir, ec);
  if (ec) return Error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error(ec.message());
    std::error_code entry_ec;
    // `is_regular_file` follows links, so links need the second test. An entry that vanishes
    // during the scan is skipped.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    auto mtime = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    entries.push_back({mtime, size, it->path()});
  }
  std::uint64_t sum = 0;
  for (const auto& e : entries) sum += e.size;
  if (sum <= budget) return success();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  for (const auto& e : entries) {
    if (sum <= budget) break;
    // The kept file still counts in the sum. With a budget of 100, files of 40 and 50 and a kept
    // one of 60, the sum falls from 150 to 110 to 60. If the kept file alone exceeds the budget,
    // all others are tried and the call still succeeds.
    if (e.path == file) continue;
    std::error_code rm;
    // A file that could not be removed leaves the sum unchanged, so the next oldest is tried in
    // its place.
    if (fs::remove(e.path, rm) && !rm) sum -= std::min(sum, e.size);
  }
  return success();
}

std::string file_url(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : utf8::lossy(path.string())) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool is_image(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // A name ending in a dot gives an empty extension, which matches nothing.
  auto ext = name.substr(dot + 1);
  for (std::string_view known : {"png", "jpg", "jpeg", "gif", "heic", "heif", "webp"})
    if (ascii::iequals(ext, known)) return true;
  return false;
}

// ---- The pairing ----------------------------------------------------------------

std::uint64_t Kernel::epoch() const {
  std::lock_guard lock(pairing_lock_);
  return epoch_;
}

// The return type is deduced, so this definition must stay above the methods that call it.
template <typename F>
auto Kernel::change_pairing(F&& f) {
  std::uint64_t now;
  auto result = [&] {
    std::lock_guard lock(pairing_lock_);
    // The epoch rises before `f` runs and stays raised if `f` fails, so file work begun for the
    // earlier epoch is refused either way. The inner lambda releases the lock before the send, so
    // the woken task can take it.
    now = ++epoch_;
    return f();
  }();
  (void)epoch_changes_.send(now);  // refused while no task runs: nothing to wake
  return result;
}

Result<void> Kernel::pair(std::string_view code) {
  // Decoding comes before the change, so an invalid code leaves the epoch and the running
  // connection alone.
  auto decoded = TARVO_TRY(messages::PairingCode::decode(code));
  auto record = storage::PairingRecord::from_code(decoded);
  return change_pairing([&] { return storage_.save_pairing(record); });
}

Result<void> Kernel::leave_pairing() {
  return change_pairing([&] { return storage_.leave_pairing(); });
}

Result<void> Kernel::forget_pairing() {
  return change_pairing([&] { return storage_.forget_pairing(); });
}

Result<storage::PairingRecord> Kernel::activate_connection(std::string_view fingerprint) {
  return change_pairing([&] { return storage_.activate_connection(fingerprint); });
}

fs::path Kernel::cached_path(std::string_view path, const Hash& hash) const {
  auto name = fs::path(std::string(path)).filename();
  // Just the extension comes from `path`: "img/cat.png" is kept as the hash in hex plus ".png",
  // directly in the cache directory, as `prune_cache` requires. Documents with equal hash and
  // extension share one file.
  return storage_.cache() / (frame::to_hex(hash) + name.extension().string());
}

}  // namespace kernel::client
