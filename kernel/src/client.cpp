#include "kernel/src/client.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/src/guide.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/quic.hpp"
#include "kernel/src/socket.hpp"
#include "kernel/src/stream_priority.hpp"
#include "kernel/src/sync.hpp"
#include "kernel/src/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <system_error>

namespace kernel::client {

namespace fs = std::filesystem;
using messages::Event;
using messages::EventKind;

namespace {

constexpr std::string_view kTarget = "kernel::client";

/// Seeds the guide conversation unless it already holds events. A guide
/// conversation that cannot be read is built in, so it is removed and seeded
/// again rather than failing every later opening.
Result<void> seed_guide(const storage::Storage& storage) {
  auto cursor = storage.cursor(kGuideConversation);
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
  for (const auto& event : events) (void)TARVO_TRY(storage.append_event(kGuideConversation, event));
  return success();
}

}  // namespace

std::string KernelError::display() const { return fmt::format("{} ({})", text, code); }

AfterDownload::~AfterDownload() {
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
  request_ids_.store(static_cast<std::uint32_t>(now.count()) * 8u);
}

Result<std::shared_ptr<Kernel>> Kernel::open(const fs::path& dir) {
  auto storage = TARVO_TRY(storage::Storage::open(dir));
  auto identity = TARVO_TRY(identity::Persistent::load_or_create(dir / "identity", "client"));
  auto record = TARVO_TRY(storage.pairing());
  if (!record) {
    TARVO_TRY(guide::unpack(storage.mirror()));
    TARVO_TRY(seed_guide(storage));
  }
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
  bool stored = TARVO_TRY(storage_.append_event(conversation, event));
  if (stored) {
    emit(KernelEvent::ConversationEvent{.conversation = conversation, .event = event});
    return success();
  }
  if (log::enabled(kTarget, log::Level::debug)) {
    if (auto cursor = storage_.cursor(conversation))
      log::debug(kTarget, "jádro: událost {} mimo pořadí, zahazuji (kurzor {})", event.seq, *cursor);
  }
  return success();
}

bool Kernel::without_server() const {
  auto record = storage_.pairing();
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
  return client::prune_cache(storage_.cache(), file, budget);
}

// ---- Free functions ----------------------------------------------------------

Result<void> prune_cache(const fs::path& cache, const fs::path& file, std::uint64_t budget) {
  const fs::path dir = file.parent_path();
  if (dir.empty() || file == file.root_path()) return Error("mezipaměť nemá rodiče");
  std::error_code ec;
  auto canonical_dir = fs::weakly_canonical(dir, ec);
  auto canonical_cache = ec ? fs::path() : fs::weakly_canonical(cache, ec);
  if (ec || canonical_dir != canonical_cache)
    return Error::format("{} neleží v mezipaměti {}", file.string(), cache.string());

  struct Entry {
    fs::file_time_type mtime;
    std::uint64_t size;
    fs::path path;
  };
  std::vector<Entry> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error(ec.message());
    std::error_code entry_ec;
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
    if (e.path == file) continue;
    std::error_code rm;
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
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  for (std::string_view known : {"png", "jpg", "jpeg", "gif", "heic", "heif", "webp"})
    if (ext == known) return true;
  return false;
}

// ---- The connection task -------------------------------------------------------

namespace {

using messages::Control;
using messages::Conversational;
using messages::DocumentMsg;
using messages::PreviewMsg;
using messages::StreamKind;
using stream_priority::priority_of;

constexpr std::uint32_t kProtocolMajor = 1;
constexpr std::string_view kAppVersion = "tarvo-client/0.1";
constexpr std::size_t kChunk = 256 * 1024;
/// Document requests sent ahead of their answers during a sync.
constexpr std::size_t kRequestsAhead = 64;
/// What the on-demand cache may hold before its oldest files go.
constexpr std::uint64_t kCacheBudget = 256ull << 20;
constexpr auto kFirstBackoff = std::chrono::milliseconds(500);
constexpr auto kLongestBackoff = std::chrono::seconds(30);
constexpr auto kWelcomeLimit = std::chrono::seconds(30);
constexpr auto kStopGrace = std::chrono::seconds(1);
/// How long a stop waits for the close to be sent.
constexpr auto kCloseLimit = std::chrono::seconds(2);
/// Liveness of a channel: how often it is looked at, how long after the last
/// Ping the next goes out while a request waits for its answer and while
/// none does, and how long a Ping may go without any datagram after it.
constexpr auto kLivenessTick = std::chrono::milliseconds(250);
constexpr auto kPingWaiting = std::chrono::seconds(1);
constexpr auto kPingIdle = std::chrono::seconds(5);
constexpr auto kSilentLimit = std::chrono::seconds(3);

/// Control errors the Server gives for a prompt it refuses (no agent, a full
/// disk, an attachment that is no image).
bool refuses_prompt(std::uint32_t code) {
  using messages::ErrorCode;
  return code == static_cast<std::uint32_t>(ErrorCode::AgentUnavailable) ||
         code == static_cast<std::uint32_t>(ErrorCode::ServerDiskFull) ||
         code == static_cast<std::uint32_t>(ErrorCode::DocumentUnreadable);
}

/// A request as the application would name it to the user.
std::string describe(const Command& c) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, Command::Prompt>) {
          const auto text = utf8::lossy(x.text);
          const auto shown = utf8::prefix(text, 60);
          return fmt::format("prompt „{}{}“", shown, shown.size() < text.size() ? "…" : "");
        } else if constexpr (std::is_same_v<X, Command::NewConversation>) return "nová konverzace";
        else if constexpr (std::is_same_v<X, Command::Attach>) return "otevření konverzace";
        else if constexpr (std::is_same_v<X, Command::ListConversations>) return "seznam konverzací";
        else if constexpr (std::is_same_v<X, Command::Decide>) return fmt::format("rozhodnutí o schválení {}", x.approval_id);
        else if constexpr (std::is_same_v<X, Command::Interrupt>) return "přerušení";
        else if constexpr (std::is_same_v<X, Command::CancelQueued>) return "zrušení čekajícího promptu";
        else if constexpr (std::is_same_v<X, Command::WriteDocument>) return fmt::format("zápis {}", x.path);
        else if constexpr (std::is_same_v<X, Command::Delete>) return fmt::format("smazání {}", x.path);
        else if constexpr (std::is_same_v<X, Command::MakeDir>) return fmt::format("složka {}", x.path);
        else if constexpr (std::is_same_v<X, Command::Fetch>) return fmt::format("stažení {}", x.path);
        else if constexpr (std::is_same_v<X, Command::Sync>) return "synchronizace";
        else if constexpr (std::is_same_v<X, Command::OpenPreview>) return fmt::format("náhled portu {}", x.port);
        else if constexpr (std::is_same_v<X, Command::ClosePreview>) return fmt::format("zavření náhledu portu {}", x.port);
        else return "příkaz";
      },
      c.v);
}


template <typename Msg>
asio::awaitable<Result<void>> send_msg(stream::Writer& writer, const Msg& msg) {
  auto frame = msg.to_frame();
  if (!frame) co_return std::move(frame).error();
  co_return co_await writer.send(*frame);
}

/// The frames of one stream, read by a task of its own: a QUIC read does not
/// end when a `select` cancels it, so selects wait on this queue instead.
class Frames {
 public:
  using Item = Result<std::optional<stream::Frame>>;
  Frames(asio::any_io_executor ex, stream::Reader reader) {
    auto [tx, rx] = runtime::unbounded_channel<Item>();
    rx_.emplace(std::move(rx));
    pump_ = runtime::spawn(ex, pump(std::move(reader), std::move(tx)));
  }
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;
  ~Frames() { pump_.abort(); }

  /// Like `stream::Reader::next`; cancellation-safe.
  asio::awaitable<Item> next() {
    auto item = co_await rx_->recv();
    if (!item) co_return std::optional<stream::Frame>{};
    co_return std::move(*item);
  }

 private:
  static asio::awaitable<void> pump(stream::Reader reader, runtime::UnboundedSender<Item> tx) {
    for (;;) {
      auto frame = co_await reader.next();
      const bool last = !frame || !*frame;
      if (!tx.send(std::move(frame)).ok() || last) co_return;
    }
  }
  std::optional<runtime::Receiver<Item>> rx_;
  runtime::Task pump_;
};

/// The next frame decoded as `Msg`; nothing at a clean end of the stream.
template <typename Msg, typename Source>
asio::awaitable<Result<std::optional<Msg>>> next_msg(Source& reader) {
  for (;;) {
    auto frame = co_await reader.next();
    if (!frame) co_return std::move(frame).error();
    if (!*frame) co_return std::optional<Msg>{};
    auto msg = Msg::from_body((*frame)->kind, (*frame)->body);
    if (msg) co_return std::optional<Msg>(std::move(*msg));
    log::debug(kTarget, "jádro: {:#}", msg.error());
  }
}

}  // namespace

std::optional<Status::Refused> refusal_of(const Error& e) {
  const auto text = e.full();
  const auto code = static_cast<std::uint32_t>(messages::ErrorCode::NotAuthorized);
  if (text.find("protistrana odmítla ustavení spojení") != std::string::npos)
    return Status::Refused{fmt::format("Server Klienta odmítl: {:#}", e), code};
  // Not the Server that was paired (its state was reset, or another machine
  // answers at the address): no later attempt can succeed.
  if (text.find("otisk certifikátu Serveru nesouhlasí s připnutým") != std::string::npos)
    return Status::Refused{fmt::format("Server se neprokázal spárovaným otiskem: {:#}", e), code};
  return std::nullopt;
}

/// What the tasks of one channel share.
struct Kernel::Session {
  channel::Channel channel;
  runtime::UnboundedSender<Command> conversation;
  runtime::UnboundedSender<Command> documents;
  runtime::BoundedSender<int> ended;  ///< a stream task that ends says so here
  std::uint64_t epoch = 0;            ///< of the pairing the channel was dialled for
  /// The Documents request taken and not yet answered; read once the task has ended.
  std::optional<Command> doing{};
  bool doing_written = false;  ///< some of `doing` went out
  /// The conversation request taken and not yet among the unanswered; read
  /// once the task has ended.
  std::optional<Command> taken{};
};

template <typename F>
bool Kernel::while_paired(std::uint64_t epoch, F&& f) {
  std::lock_guard lock(pairing_lock_);
  if (epoch_ != epoch) return false;
  f();
  return true;
}

std::uint64_t Kernel::epoch() const {
  std::lock_guard lock(pairing_lock_);
  return epoch_;
}

template <typename F>
auto Kernel::change_pairing(F&& f) {
  std::uint64_t now;
  auto result = [&] {
    std::lock_guard lock(pairing_lock_);
    now = ++epoch_;
    return f();
  }();
  (void)epoch_changes_.send(now);  // refused while no task runs: nothing to wake
  return result;
}

Result<void> Kernel::pair(std::string_view code) {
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
  return storage_.cache() / (frame::to_hex(hash) + name.extension().string());
}

asio::awaitable<void> Kernel::start(asio::any_io_executor executor) {
  auto guard = co_await task_lock_.lock();
  if (task_ && !task_->finished()) co_return;
  auto [sender, receiver] = runtime::unbounded_channel<Command>();
  {
    auto commands = co_await command_lock_.lock();
    commands_ = std::move(sender);
  }
  executor_ = executor;
  task_ = runtime::spawn(executor, run(std::move(receiver)));
}

asio::awaitable<void> Kernel::stop() {
  std::optional<runtime::Task> task;
  {
    auto guard = co_await task_lock_.lock();
    task = task_;
  }
  Command stop_request{Command::Stop{}};
  (void)co_await command(std::move(stop_request));
  if (task && !co_await runtime::with_timeout(task->join(), kStopGrace)) {
    // Until the Welcome the task reads no command (a silent Server could
    // hold it for the handshake and Welcome limits): it is cut short there.
    if (dialling_) task->abort();
    (void)co_await task->join();
  }
  auto tunnels = co_await tunnels_lock_.lock();
  for (auto& [port, t] : tunnels_) t.abort();
  tunnels_.clear();
}

asio::awaitable<bool> Kernel::command(Command c) {
  auto guard = co_await command_lock_.lock();
  if (!commands_) co_return false;
  co_return commands_->send(std::move(c)).ok();
}

void Kernel::network_changed() {
  // Refused while no task runs: nothing to wake.
  (void)network_changes_.send(network_generation_.fetch_add(1) + 1);
}

asio::awaitable<bool> Kernel::control(Control message) {
  auto guard = co_await control_lock_.lock();
  if (!control_) co_return false;
  co_return control_->send(std::move(message)).ok();
}

asio::awaitable<void> Kernel::run(runtime::Receiver<Command> commands) {
  auto self = shared_from_this();
  auto changes = epoch_changes_.subscribe();
  auto network = network_changes_.subscribe();
  std::deque<Command> held;  // given while there was no channel, kept in order
  // Never dropped silently: the application hears which went out but were
  // never answered, and which did not go out and how many.
  auto report_undelivered = [&] {
    next_route_.reset();
    report_unanswered();
    if (held.empty()) return;
    for (const auto& c : held)
      emit(KernelEvent::TextWithByte{fmt::format("příkaz, který se k Serveru nedostal: {}", describe(c)),
                                     static_cast<std::uint8_t>(messages::ErrorCode::InternalError)});
    emit(KernelEvent::TextWithByte{fmt::format("příkazy, které se k Serveru nedostaly: {}", held.size()),
                                   static_cast<std::uint8_t>(messages::ErrorCode::InternalError)});
    held.clear();
  };
  std::uint32_t attempt = 0;
  Ending ending = Ending::Lost;
  for (;;) {
    std::uint64_t epoch = 0;
    auto record = [&] {
      std::lock_guard lock(pairing_lock_);
      epoch = epoch_;
      return storage_.pairing();
    }();
    (void)changes.borrow_and_update();
    if (epoch != served_epoch_) {
      // Another pairing: what the slots remember belongs to the old Server,
      // and so do the commands held for it (a write must not reach another).
      served_epoch_ = epoch;
      report_undelivered();
      {
        auto guard = co_await conversation_lock_.lock();
        conversation_.reset();
      }
      {
        auto guard = co_await mirror_lock_.lock();
        mirror_.reset();
      }
      attempt = 0;
    }
    if (!record || !*record) {
      if (!record) log::warn(kTarget, "jádro: záznam o Párování nelze přečíst: {:#}", record.error());
      emit(KernelEvent::Status{Status{Status::Unpaired{}}});
      ending = Ending::Refused;
      break;
    }
    emit(KernelEvent::Status{Status{Status::Connecting{}}});
    bool aborted = false;
    try {
      ending = co_await serve(**record, epoch, commands, held);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
      aborted = true;
    }
    // A dial may also take the cut as its error and return.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      aborted = true;
    if (aborted) {
      // `stop` cut a dial short; the slots below are still to be cleared, and
      // a cancelled coroutine's every later wait would throw again.
      co_await asio::this_coro::reset_cancellation_state();
      ending = Ending::Stopped;
    }
    if (ending == Ending::Repaired) continue;
    // A channel that went silent, or one replaced after a network change:
    // every path is dialled again at once, without a back-off.
    if (ending == Ending::Moved || (ending == Ending::Dead && welcomed_)) {
      attempt = 0;
      welcomed_ = false;
      continue;
    }
    if (ending != Ending::Lost && ending != Ending::Dead) break;
    if (welcomed_) attempt = 0;
    welcomed_ = false;
    ++attempt;
    emit(KernelEvent::Status{Status{Status::Retrying{static_cast<std::uint8_t>(std::min(attempt, 255u))}}});
    auto delay = std::min<runtime::Duration>(kFirstBackoff * (1u << std::min(attempt - 1, 6u)),
                                             kLongestBackoff);
    // Waiting out the back-off: commands are kept for the next channel; a
    // pairing change dials at once.
    auto until = std::chrono::steady_clock::now() + delay;
    bool stopped = false;
    bool waited = false;
    while (!stopped && !waited) {
      auto [next, slept, changed, moved] = co_await runtime::select(
          commands.recv(), runtime::sleep_until(until), changes.changed(), network.changed());
      if (next) {
        if (!*next || std::holds_alternative<Command::Stop>((*next)->v)) stopped = true;
        else held.push_back(std::move(**next));
      }
      if (slept || (changed && *changed) || (moved && *moved)) waited = true;
    }
    if (stopped) {
      ending = Ending::Stopped;
      break;
    }
  }
  {
    auto guard = co_await command_lock_.lock();
    commands_.reset();
  }
  while (auto left = commands.try_recv()) {
    if (!std::holds_alternative<Command::Stop>(left->v)) held.push_back(std::move(*left));
  }
  report_undelivered();
  if (ending == Ending::Stopped) emit(KernelEvent::Status{Status{Status::Idle{}}});
}

std::optional<PathTaken> path_taken(const KernelEvent& event) {
  auto* report = event.get_if<KernelEvent::TextWithNumber>();
  if (!report || report->number < static_cast<std::uint32_t>(PathTaken::Unreachable) ||
      report->number > static_cast<std::uint32_t>(PathTaken::Relayed))
    return std::nullopt;
  return static_cast<PathTaken>(report->number);
}

asio::awaitable<Result<dial::Route>> Kernel::dial_server(const storage::PairingRecord& record, bool quiet) {
  const fs::path known_file = storage_.partition() / "server_addresses";
  dial::Target target;
  target.address = record.address;
  target.server_fingerprint = record.server_fingerprint;
  target.service_fingerprint = record.service_fingerprint;
  target.secret = std::string(record.secret.begin(), record.secret.end());
  target.known = dial::load_known(known_file);
  const auto choice = path_choice();
  const auto paths = choice == PathChoice::Direct  ? dial::Paths::DirectOnly
                     : choice == PathChoice::Relay ? dial::Paths::RelayOnly
                                                   : dial::Paths::Any;
  auto old = target.known;
  auto route = co_await dial::dial(executor_, identity_, std::move(target), paths, dial_options_);
  if (!route) {
    if (!quiet && !refusal_of(route.error()))
      emit(KernelEvent::TextWithNumber{fmt::format("{:#}", route.error()),
                                       static_cast<std::uint32_t>(PathTaken::Unreachable)});
    co_return route;
  }
  if (auto now = dial::remembered(*route, old); now != old)
    if (auto saved = dial::save_known(known_file, now); !saved)
      log::warn(kTarget, "jádro: adresy Serveru nelze uložit: {:#}", saved.error());
  const auto taken = route->path == dial::Path::Direct    ? PathTaken::Direct
                     : route->path == dial::Path::Punched ? PathTaken::Punched
                                                          : PathTaken::Relayed;
  emit(KernelEvent::TextWithNumber{socket::format_address(route->peer), static_cast<std::uint32_t>(taken)});
  co_return route;
}

asio::awaitable<Kernel::Ending> Kernel::serve(const storage::PairingRecord& record, std::uint64_t epoch,
                                              runtime::Receiver<Command>& commands,
                                              std::deque<Command>& held) {
  auto self = shared_from_this();
  struct Dialling {
    std::atomic<bool>& flag;
    explicit Dialling(std::atomic<bool>& f) : flag(f) { flag = true; }
    ~Dialling() { flag = false; }
  } dialling{dialling_};
  auto changes = epoch_changes_.subscribe();
  if (this->epoch() != epoch) co_return Ending::Repaired;
  // The run time's own executor, not this task's strand: the endpoint and the
  // stream tasks get strands of their own.
  auto ex = executor_;
  // The Server checks the Client's certificate only after the Client has seen
  // its handshake complete, so its refusal may surface at any step up to the
  // Welcome: a revoked or unknown Client hears it there.
  auto failed = [&](const Error& e) {
    if (auto refused = refusal_of(e)) {
      emit(KernelEvent::Status{Status{std::move(*refused)}});
      return Ending::Refused;
    }
    log::debug(kTarget, "jádro: spojení se Serverem selhalo: {:#}", e);
    return Ending::Lost;
  };
  // A channel dialled beside the last one after a network change is served
  // as it is; otherwise a network change during the dial starts it over.
  auto network = network_changes_.subscribe();
  Result<dial::Route> route;
  if (next_route_) {
    route = std::move(*next_route_);
    next_route_.reset();
  } else {
    for (;;) {
      auto [got, moved] = co_await runtime::select(dial_server(record), network.changed());
      if (got) {
        route = std::move(*got);
        break;
      }
      if (!moved || !*moved) co_return Ending::Lost;
      log::debug(kTarget, "jádro: síť se změnila, vytáčím znovu");
    }
  }
  if (!route) co_return failed(route.error());
  // Declared after the route: the endpoint closes before a relay link goes.
  struct CloseEndpoint {
    std::shared_ptr<quic::Endpoint> e;
    ~CloseEndpoint() { e->close(); }
  } closer{route->endpoint};
  auto chan = std::make_shared<channel::Channel>(std::move(route->channel));
  auto opened = co_await chan->open(StreamKind::Control);
  if (!opened) co_return failed(opened.error());
  (void)opened->writer.set_priority(priority_of(StreamKind::Control));
  Frames reader(ex, std::move(opened->reader));

  Control::Hello hello;
  hello.version_major = kProtocolMajor;
  hello.app_version = std::string(kAppVersion);
  hello.pairing_token = record.token;
  {
    auto guard = co_await conversation_lock_.lock();
    hello.conversation = conversation_;
  }
  if (hello.conversation) {
    auto cursor = storage_.cursor(*hello.conversation);
    hello.cursor = cursor ? *cursor : 0;
  }
  {
    auto message = Control(hello);
    auto sent_ok = co_await send_msg(opened->writer, message);
    if (!sent_ok) co_return failed(sent_ok.error());
  }

  // Until the Welcome: state reports may come first. A Server that never
  // answers must not hold the task forever.
  const auto welcome_by = std::chrono::steady_clock::now() + kWelcomeLimit;
  for (;;) {
    auto left = welcome_by - std::chrono::steady_clock::now();
    auto waited = co_await runtime::with_timeout(next_msg<Control>(reader), std::max<runtime::Duration>(left, {}));
    if (!waited) {
      log::debug(kTarget, "jádro: Server neodpověděl na Hello do {} s", kWelcomeLimit.count());
      co_return Ending::Lost;
    }
    auto& msg = *waited;
    if (!msg) co_return failed(msg.error());
    if (!*msg) co_return Ending::Lost;
    if (auto* reject = (*msg)->get_if<Control::Reject>()) {
      if (reject->code == static_cast<std::uint32_t>(messages::ErrorCode::AlreadyServing)) {
        emit(KernelEvent::TextWithByte{reject->description, static_cast<std::uint8_t>(reject->code)});
        co_return Ending::Lost;
      }
      emit(KernelEvent::Status{Status{Status::Refused{reject->description, reject->code}}});
      co_return Ending::Refused;
    }
    if (auto* welcome = (*msg)->get_if<Control::Welcome>()) {
      // The token goes only from the record it was sent for.
      bool current = while_paired(epoch, [&] {
        if (!record.token) return;
        if (auto dropped = storage_.drop_token(); !dropped)
          log::warn(kTarget, "jádro: párovací token nelze odebrat: {:#}", dropped.error());
      });
      if (!current) co_return Ending::Repaired;
      session_id_ = welcome->session_id;
      welcomed_ = true;
      emit(KernelEvent::Status{Status{Status::Connected{}}});
      emit(KernelEvent::PreviewTargets{welcome->preview_targets});
      phase_counter_.fetch_add(1);
      phase(static_cast<std::uint8_t>(PhaseByte::Welcomed));
      dialling_ = false;  // commands are read from here on
      break;
    }
  }

  // The Control writer: the Control slot feeds it.
  auto [control_tx, control_rx] = runtime::unbounded_channel<Control>();
  auto& pong_tx = control_tx;  // clang 14 lets no lambda capture a structured binding
  {
    auto guard = co_await control_lock_.lock();
    control_ = control_tx;
  }
  {
    auto guard = co_await channel_lock_.lock();
    channel_ = chan;
  }
  auto [ended_tx, ended_rx] = runtime::bounded_channel<int>(4);
  auto [conv_tx, conv_rx] = runtime::unbounded_channel<Command>();
  auto [docs_tx, docs_rx] = runtime::unbounded_channel<Command>();
  auto session = std::make_shared<Session>(Session{*chan, conv_tx, docs_tx, ended_tx, epoch, {}});
  auto writer = runtime::spawn(
      ex, [](stream::Writer w, runtime::Receiver<Control> rx,
             runtime::BoundedSender<int> ended) -> asio::awaitable<void> {
        while (auto msg = co_await rx.recv()) {
          auto sent_ok = co_await send_msg(w, *msg);
          if (!sent_ok) break;
        }
        (void)ended.try_send(1);
      }(std::move(opened->writer), std::move(control_rx), ended_tx));
  // The queues outlive their tasks: what those never took goes to the next channel.
  auto conversation = runtime::spawn(ex, conversation_task(session, conv_rx));
  auto documents = runtime::spawn(ex, documents_task(session, docs_rx));

  Ending ending = Ending::Lost;
  bool done = false;
  bool stopped = false;
  // One command: to a stream task, or a Preview tunnel opened or closed here.
  auto handle = [&](Command& c) -> asio::awaitable<void> {
    auto& v = c.v;
    if (std::holds_alternative<Command::Stop>(v)) {
      stopped = true;
      done = true;
    } else if (std::holds_alternative<Command::Sync>(v) || std::holds_alternative<Command::Fetch>(v) ||
               std::holds_alternative<Command::WriteDocument>(v) ||
               std::holds_alternative<Command::MakeDir>(v) || std::holds_alternative<Command::Delete>(v)) {
      (void)session->documents.send(std::move(c));
    } else if (auto* open = std::get_if<Command::OpenPreview>(&v)) {
      asio::ip::tcp::acceptor acceptor(executor_);
      asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
      boost::system::error_code aec;
      acceptor.open(at.protocol(), aec);
      if (!aec) acceptor.bind(at, aec);
      if (!aec) acceptor.listen(asio::socket_base::max_listen_connections, aec);
      if (aec) {
        emit(KernelEvent::TextWithByte{fmt::format("náhled portu {} nelze otevřít: {}", open->port, aec.message()),
                                       static_cast<std::uint8_t>(messages::ErrorCode::InternalError)});
      } else {
        auto local_port = acceptor.local_endpoint().port();
        auto task = runtime::spawn(executor_, tunnel_task(open->port, std::move(acceptor)));
        {
          auto guard = co_await tunnels_lock_.lock();
          tunnels_.emplace_back(open->port, task);
        }
        emit(KernelEvent::TextWithNumber{fmt::format("127.0.0.1:{}", local_port), open->port});
      }
    } else if (auto* close = std::get_if<Command::ClosePreview>(&v)) {
      auto guard = co_await tunnels_lock_.lock();
      std::erase_if(tunnels_, [&](auto& t) {
        if (t.first != close->port) return false;
        t.second.abort();
        return true;
      });
    } else {
      (void)session->conversation.send(std::move(c));
    }
  };
  // What was given while there was no channel goes first, in order.
  while (!held.empty() && !done) {
    Command c = std::move(held.front());
    held.pop_front();
    co_await handle(c);
  }

  // After a network change a second dial runs beside this channel; the
  // first channel it makes takes over.
  // Named apart, not a structured binding: clang 14 cannot capture one in a lambda.
  auto dialled = runtime::unbounded_channel<Result<dial::Route>>();
  auto& dialled_tx = dialled.first;
  auto& dialled_rx = dialled.second;
  runtime::Task beside;
  auto dial_beside = [&] {
    beside.abort();
    beside = runtime::spawn(ex, [](std::shared_ptr<Kernel> k, storage::PairingRecord r,
                                   runtime::UnboundedSender<Result<dial::Route>> tx) -> asio::awaitable<void> {
      auto got = co_await k->dial_server(r, true);
      (void)tx.send(std::move(got));
    }(self, record, dialled_tx));
  };

  // Liveness: a Ping is acknowledged by the Server's QUIC stack even while
  // its Control stream is busy, so any datagram after it shows the path works.
  auto received = [&] { return route->endpoint->stats().datagrams_received; };
  auto now = std::chrono::steady_clock::now();
  auto next_check = now + kLivenessTick;
  auto last_ping = now;
  std::optional<std::chrono::steady_clock::time_point> ping_at;
  std::uint64_t heard_before_ping = 0;
  auto waiting = [&] {
    std::lock_guard lock(unanswered_lock_);
    return !unanswered_.empty() || documents_waiting_.load() > 0;
  };

  // A command taken in the step that ends the channel is not handed to its
  // stream tasks: it goes to the next channel after what they never took.
  std::optional<Command> taken;
  while (!done) {
    auto [frame, cmd, end, changed, moved, dialled, tick] = co_await runtime::select(
        reader.next(), commands.recv(), ended_rx.recv(), changes.changed(), network.changed(),
        dialled_rx.recv(), runtime::sleep_until(next_check));
    if (cmd && *cmd) taken = std::move(**cmd);
    if (end) break;
    if (moved && *moved) {
      log::debug(kTarget, "jádro: síť se změnila, vytáčím vedle stávajícího kanálu");
      dial_beside();
      last_ping = {};  // and the current channel is checked at once
      next_check = std::chrono::steady_clock::now();
    }
    if (dialled && *dialled) {
      if (**dialled) {
        next_route_ = std::move(***dialled);
        ending = Ending::Moved;
        break;
      }
      log::debug(kTarget, "jádro: po změně sítě se nic nespojilo, zůstávám: {:#}", (**dialled).error());
    }
    if (tick) {
      now = std::chrono::steady_clock::now();
      const auto heard = received();
      if (ping_at && heard > heard_before_ping) ping_at.reset();
      if (ping_at && now - *ping_at >= kSilentLimit) {
        log::info(kTarget, "jádro: kanál {} s nic nepřenesl, vytáčím znovu",
                  std::chrono::duration_cast<std::chrono::seconds>(now - *ping_at).count());
        ending = Ending::Dead;
        break;
      }
      if (!ping_at && now - last_ping >= (waiting() ? kPingWaiting : kPingIdle)) {
        (void)pong_tx.send(Control::Ping{});
        ping_at = now;
        heard_before_ping = heard;
        last_ping = now;
      }
      next_check = now + kLivenessTick;
    }
    if (frame) {
      if (!*frame || !**frame) break;
      auto msg = Control::from_body((**frame)->kind, (**frame)->body);
      if (msg) {
        std::visit(
            [&](auto& m) {
              using M = std::decay_t<decltype(m)>;
              if constexpr (std::is_same_v<M, Control::GitLog>)
                emit(KernelEvent::GitLog{m.branch, m.commits});
              else if constexpr (std::is_same_v<M, Control::GitBranches>)
                emit(KernelEvent::GitBranches{m.branches, m.state, m.changed});
              else if constexpr (std::is_same_v<M, Control::GitCommit>)
                emit(KernelEvent::GitCommit{m.hash, m.changes, m.truncated});
              else if constexpr (std::is_same_v<M, Control::GitOperationResult>)
                emit(KernelEvent::GitOperationResult{m.branch, m.description, m.obstacles, m.success});
              else if constexpr (std::is_same_v<M, Control::SkillsState>)
                emit(KernelEvent::SkillsState{m.items});
              else if constexpr (std::is_same_v<M, Control::Error>) {
                if (refuses_prompt(m.code)) {
                  // Refusals of prompts come in the order the prompts were read.
                  std::lock_guard lock(unanswered_lock_);
                  auto it = std::find_if(unanswered_.begin(), unanswered_.end(), [](const Unanswered& u) {
                    return std::holds_alternative<Command::Prompt>(u.command.v);
                  });
                  if (it != unanswered_.end()) unanswered_.erase(it);
                }
                emit(KernelEvent::TextWithByte{m.description, static_cast<std::uint8_t>(m.code)});
              }
              else if constexpr (std::is_same_v<M, Control::ServerState>)
                emit(KernelEvent::TwoTextsWithByte{std::string(messages::name_of(m.agent_state)),
                                                   std::to_string(m.pending_approvals), kServerStateByte});
              else if constexpr (std::is_same_v<M, Control::ConnectionInfo>)
                emit(KernelEvent::TextWithByte{
                    std::string(messages::name_of(m.link_kind)),
                    static_cast<std::uint8_t>(m.link_kind == messages::LinkKind::Relay ? ReportByte::LinkRelay
                                                                                       : ReportByte::LinkDirect)});
              else if constexpr (std::is_same_v<M, Control::PushState>)
                emit(KernelEvent::TextWithByte{
                    m.reason, static_cast<std::uint8_t>(m.supported ? ReportByte::PushSupported
                                                                    : ReportByte::PushUnsupported)});
              else if constexpr (std::is_same_v<M, Control::Shutdown>) {
                // The Server is stopping: the channel closes now, so its
                // orderly stop need not wait out its limit for this Client.
                emit(KernelEvent::TextWithByte{m.reason, static_cast<std::uint8_t>(ReportByte::Shutdown)});
                done = true;
              } else if constexpr (std::is_same_v<M, Control::Ping>)
                (void)pong_tx.send(Control::Pong{});
            },
            msg->v);
      }
    }
    if (cmd && !*cmd) {
      stopped = true;
      break;
    }
    if (taken && !done) {
      Command c = std::move(*taken);
      taken.reset();
      co_await handle(c);
    }
    if (changed && *changed) break;
  }
  if (taken && std::holds_alternative<Command::Stop>(taken->v)) {
    stopped = true;
    taken.reset();
  }
  if (stopped) ending = Ending::Stopped;
  else if (this->epoch() != epoch) ending = Ending::Repaired;

  {
    auto guard = co_await control_lock_.lock();
    control_.reset();
  }
  {
    auto guard = co_await channel_lock_.lock();
    channel_.reset();
  }
  beside.abort();
  (void)co_await beside.join();
  conversation.abort();
  documents.abort();
  writer.abort();
  (void)co_await conversation.join();
  (void)co_await documents.join();
  (void)co_await writer.join();
  if (session->taken) held.push_back(std::move(*session->taken));
  while (auto left = conv_rx.try_recv()) held.push_back(std::move(*left));
  if (auto& doing = session->doing) {
    // A write or deletion may have been carried out before the answer was
    // lost: sent again it would be refused or repeated, so it is reported.
    auto& v = doing->v;
    if (session->doing_written &&
        (std::holds_alternative<Command::WriteDocument>(v) || std::holds_alternative<Command::Delete>(v)))
      report_unconfirmed(*doing);
    else if (!std::holds_alternative<Command::Sync>(v))  // each channel syncs anyway
      held.push_back(std::move(*doing));
    doing.reset();
  }
  while (auto left = docs_rx.try_recv()) held.push_back(std::move(*left));
  if (taken) held.push_back(std::move(*taken));
  // The close runs later on the endpoint's strand: a host app that stops its
  // run time right after the stop would drop it unsent and leave the Server
  // waiting out its idle timeout. The wait for idle returns once it is out.
  route->endpoint->close();
  (void)co_await runtime::with_timeout(route->endpoint->wait_idle(), kCloseLimit);
  co_await dial::settle(*route, kCloseLimit);
  co_return ending;
}

void Kernel::report_unconfirmed(const Command& command) {
  emit(KernelEvent::TextWithByte{fmt::format("příkaz, o kterém nevím, zda k Serveru došel: {}", describe(command)),
                                 static_cast<std::uint8_t>(messages::ErrorCode::InternalError)});
}

void Kernel::report_unanswered() {
  std::deque<Unanswered> left;
  {
    std::lock_guard lock(unanswered_lock_);
    left.swap(unanswered_);
  }
  // A prompt that a later answer shows the Server read waits in its queue
  // there: it was delivered.
  for (const auto& u : left)
    if (!u.barrier && !u.received) report_unconfirmed(u.command);
}

void Kernel::answered_by(const Event& event) {
  std::lock_guard lock(unanswered_lock_);
  auto erase_first = [&](auto pred) {
    auto it = std::find_if(unanswered_.begin(), unanswered_.end(), [&](const Unanswered& u) {
      auto* p = std::get_if<Command::Prompt>(&u.command.v);
      return p && pred(u, *p);
    });
    if (it != unanswered_.end()) unanswered_.erase(it);
  };
  if (auto* a = std::get_if<EventKind::PromptAccepted>(&event.kind.v); a && a->request_id != 0)
    erase_first([&](const Unanswered& u, const Command::Prompt&) { return u.request_id == a->request_id; });
  else if (auto* d = std::get_if<EventKind::PromptDropped>(&event.kind.v))
    erase_first([&](const Unanswered&, const Command::Prompt& p) { return p.text == d->text; });
}

asio::awaitable<void> Kernel::conversation_task(std::shared_ptr<Session> session,
                                                runtime::Receiver<Command>& commands) {
  struct Ended {
    runtime::BoundedSender<int> tx;
    ~Ended() { (void)tx.try_send(2); }
  } ended{session->ended};
  auto opened = co_await session->channel.open(StreamKind::Conversation);
  if (!opened) co_return;
  (void)opened->writer.set_priority(priority_of(StreamKind::Conversation));
  auto& writer = opened->writer;
  Frames reader(executor_, std::move(opened->reader));

  // The Server replays a conversation's events before its `Attached`, so
  // they come without an id: each Attach (and NewConversation) is remembered
  // with the cursor it gave, and the events that arrive before its answer are
  // held. Of those, the last `last_seq - after` are the replay of the
  // conversation the answer names; any before them are live events of the
  // conversation attached until then, sent before the Server read the request.
  struct Pending {
    std::optional<ConversationId> asked;
    std::uint64_t after = 0;
    bool asked_by_user = false;  ///< answers an unanswered request
  };
  std::deque<Pending> pending;
  std::vector<Event> arrived;  // since the oldest pending request was sent
  auto attach = [&](std::optional<ConversationId> id, bool by_user) -> asio::awaitable<Result<void>> {
    std::uint64_t after = 0;
    if (id) after = TARVO_CO_TRY(storage_.cursor(*id));
    pending.push_back({id, after, by_user});
    auto message = Conversational(Conversational::Attach{id, after});
    co_return co_await send_msg(writer, message);
  };
  // Stored only while the pairing is still the one the channel was made for;
  // reported with no lock held, so a subscriber may change the pairing.
  auto file = [&](const ConversationId& id, const Event& e) {
    Result<bool> stored = false;
    if (!while_paired(session->epoch, [&] { stored = storage_.append_event(id, e); })) return;
    if (!stored) {
      log::warn(kTarget, "jádro: událost nelze uložit: {:#}", stored.error());
    } else if (*stored) {
      emit(KernelEvent::ConversationEvent{.conversation = id, .event = e});
    } else if (log::enabled(kTarget, log::Level::debug)) {
      if (auto cursor = storage_.cursor(id))
        log::debug(kTarget, "jádro: událost {} mimo pořadí, zahazuji (kurzor {})", e.seq, *cursor);
    }
  };

  // The messages of one request, with its request id.
  auto transmit = [&](const Command& c, std::uint32_t id) -> asio::awaitable<Result<void>> {
    Result<void> sent;
    auto& v = c.v;
    if (auto* a = std::get_if<Command::Attach>(&v)) {
      sent = co_await attach(a->conversation, true);
    } else if (auto* n = std::get_if<Command::NewConversation>(&v)) {
      pending.push_back({std::nullopt, 0, true});  // answered by an Attached with nothing replayed
      auto message = Conversational(Conversational::NewConversation{n->topic});
      sent = co_await send_msg(writer, message);
    } else if (std::get_if<Command::ListConversations>(&v)) {
      auto message = Conversational(Conversational::ListConversations{id});
      sent = co_await send_msg(writer, message);
    } else if (auto* p = std::get_if<Command::Prompt>(&v)) {
      auto [model, effort] = agent_options();
      Conversational::Prompt prompt{p->text, static_cast<std::uint32_t>(p->attachments.size()), id,
                                    p->plan, model, effort};
      {
        auto message = Conversational(prompt);
        sent = co_await send_msg(writer, message);
      }
      for (std::uint32_t order = 0; sent && order < p->attachments.size(); ++order) {
        const auto& data = p->attachments[order];
        std::size_t pos = 0;
        do {
          std::size_t n = std::min(kChunk, data.size() - pos);
          Conversational::PromptChunk chunk{id, order, {data.begin() + pos, data.begin() + pos + n},
                                            pos + n == data.size()};
          {
            auto message = Conversational(chunk);
            sent = co_await send_msg(writer, message);
          }
          pos += n;
        } while (sent && pos < data.size());
      }
    } else if (auto* d = std::get_if<Command::Decide>(&v)) {
      auto message = Conversational(Conversational::ApprovalDecision{d->approval_id, d->allow, d->remember});
      sent = co_await send_msg(writer, message);
    } else if (std::get_if<Command::Interrupt>(&v)) {
      auto message = Conversational(Conversational::Interrupt{});
      sent = co_await send_msg(writer, message);
    } else if (auto* q = std::get_if<Command::CancelQueued>(&v)) {
      auto message = Conversational(Conversational::CancelQueuedPrompt{q->request_id});
      sent = co_await send_msg(writer, message);
    }
    co_return sent;
  };
  // Remembered until answered, with no wait before: a task cut short leaves
  // it to the next channel. Gives the request id.
  auto remember = [&](const Command& c, std::uint32_t id) {
    auto& v = c.v;
    if (id == 0 && (std::holds_alternative<Command::Prompt>(v) || std::holds_alternative<Command::ListConversations>(v)))
      id = request_ids_.fetch_add(1) + 1;
    std::lock_guard lock(unanswered_lock_);
    unanswered_.push_back({c, id});
    return id;
  };
  // Then written; a request that has no answer of its own is followed by a
  // list whose answer shows it was read.
  auto send = [&](const Command& c, std::uint32_t id) -> asio::awaitable<Result<void>> {
    auto& v = c.v;
    const bool silent = std::holds_alternative<Command::Decide>(v) || std::holds_alternative<Command::Interrupt>(v) ||
                        std::holds_alternative<Command::CancelQueued>(v);
    auto sent = co_await transmit(c, id);
    if (!sent || !silent) co_return sent;
    const auto barrier = request_ids_.fetch_add(1) + 1;
    {
      std::lock_guard lock(unanswered_lock_);
      unanswered_.push_back({Command{Command::ListConversations{}}, barrier, true});
    }
    auto message = Conversational(Conversational::ListConversations{barrier});
    co_return co_await send_msg(writer, message);
  };
  // A list answered: what was written before it has been read by the Server.
  // Gives whether the list was one of the task's own.
  auto listed = [&](std::uint32_t id) {
    std::lock_guard lock(unanswered_lock_);
    auto it = std::find_if(unanswered_.begin(), unanswered_.end(), [&](const Unanswered& u) {
      return u.request_id == id && std::holds_alternative<Command::ListConversations>(u.command.v);
    });
    if (it == unanswered_.end()) return false;
    const bool own = it->barrier;
    for (auto before = unanswered_.begin(); before != it; ++before) before->received = true;
    unanswered_.erase(it);
    std::erase_if(unanswered_, [](const Unanswered& u) {
      auto& v = u.command.v;
      return u.received && (std::holds_alternative<Command::Decide>(v) || std::holds_alternative<Command::Interrupt>(v) ||
                            std::holds_alternative<Command::CancelQueued>(v));
    });
    return own;
  };

  std::optional<ConversationId> current;
  {
    auto guard = co_await conversation_lock_.lock();
    current = conversation_;
  }
  if (!(co_await attach(current, false))) co_return;
  // Requests written on an earlier channel and not answered there go again
  // once this channel's first Attached is in: the replay before it may show
  // some were taken after all.
  bool again = [&] {
    std::lock_guard lock(unanswered_lock_);
    return !unanswered_.empty();
  }();

  for (;;) {
    std::optional<Frames::Item> frame;
    bool closed = false;
    if (again) {
      frame.emplace(co_await reader.next());
    } else {
      auto [f, c] = co_await runtime::select(reader.next(), commands.recv());
      frame = std::move(f);
      // Where the channel's end finds it until it is among the unanswered.
      if (c && *c) session->taken = std::move(**c);
      closed = c && !*c;
    }
    if (frame) {
      if (!*frame || !**frame) co_return;
      auto msg = Conversational::from_body((**frame)->kind, (**frame)->body);
      if (msg) {
        if (auto* a = msg->get_if<Conversational::Attached>()) {
          Pending asked{a->conversation, a->last_seq};  // unasked: nothing replayed
          if (!pending.empty()) {
            asked = pending.front();
            pending.pop_front();
          }
          if (asked.asked_by_user) {
            std::lock_guard lock(unanswered_lock_);
            auto it = std::find_if(unanswered_.begin(), unanswered_.end(), [](const Unanswered& u) {
              return std::holds_alternative<Command::Attach>(u.command.v) ||
                     std::holds_alternative<Command::NewConversation>(u.command.v);
            });
            if (it != unanswered_.end()) unanswered_.erase(it);
          }
          const std::uint64_t replayed = a->last_seq > asked.after ? a->last_seq - asked.after : 0;
          const std::size_t first = arrived.size() - std::min<std::size_t>(arrived.size(), replayed);
          if (current)
            for (std::size_t i = 0; i < first; ++i) file(*current, arrived[i]);
          current = a->conversation;
          {
            auto guard = co_await conversation_lock_.lock();
            conversation_ = current;
          }
          (void)while_paired(session->epoch, [&] { (void)storage_.create_conversation(a->conversation); });
          emit(KernelEvent::Attached{a->conversation, a->last_seq, a->caught_up});
          for (std::size_t i = first; i < arrived.size(); ++i) file(*current, arrived[i]);
          arrived.clear();
          auto have = storage_.cursor(a->conversation);
          if (have && asked.asked != a->conversation && *have < a->last_seq) {
            // Another conversation than asked for, replayed from the wrong cursor.
            if (!(co_await attach(a->conversation, false))) co_return;
          } else if (have && *have >= a->last_seq) {
            phase(static_cast<std::uint8_t>(PhaseByte::CaughtUp));
          }
          if (again) {
            again = false;
            // They stay among the unanswered while written again: a channel
            // lost meanwhile finds them there.
            std::deque<Unanswered> left;
            std::vector<Command> interrupts;
            {
              std::lock_guard lock(unanswered_lock_);
              std::erase_if(unanswered_, [&](const Unanswered& u) {
                if (u.barrier) return true;
                if (!std::holds_alternative<Command::Interrupt>(u.command.v)) return false;
                if (!u.received) interrupts.push_back(u.command);
                return true;
              });
              left = unanswered_;
            }
            // Sent twice an interruption could end a later turn than the one meant.
            for (const auto& c : interrupts) report_unconfirmed(c);
            for (const auto& u : left) {
              log::debug(kTarget, "jádro: posílám znovu: {}", describe(u.command));
              if (!(co_await send(u.command, u.request_id))) co_return;
            }
          }
        } else if (auto* e = msg->get_if<messages::Event>()) {
          answered_by(*e);
          if (!pending.empty()) arrived.push_back(std::move(*e));
          else if (current) file(*current, *e);
        } else if (auto* list = msg->get_if<Conversational::ConversationList>()) {
          if (!listed(list->request_id)) emit(KernelEvent::ConversationList{list->conversation});
        }
      }
    }
    if (closed) co_return;
    if (session->taken) {
      Command c = std::move(*session->taken);
      session->taken.reset();
      const auto id = remember(c, 0);
      auto sent = co_await send(c, id);
      if (!sent) co_return;
    }
  }
}

namespace {

/// Reads Documents frames until `want` says it has what it waited for; a
/// `MirrorChanged` met on the way sets `changed`.
template <typename Want>
asio::awaitable<Result<std::optional<DocumentMsg>>> await_doc(Frames& reader, bool& changed,
                                                              Want want) {
  for (;;) {
    Result<std::optional<DocumentMsg>> msg = co_await next_msg<DocumentMsg>(reader);
    if (!msg) co_return std::move(msg).error();
    if (!*msg) co_return Error("proud Dokumentů skončil");
    if ((*msg)->get_if<DocumentMsg::MirrorChanged>() && !want(**msg)) {
      // Its root is the one the next pass asks for: the copy is not in sync.
      changed = true;
      continue;
    }
    if (want(**msg)) co_return std::move(*msg);
  }
}

using Download = std::variant<std::vector<std::uint8_t>, DocumentMsg::DocError>;
/// A document to download: its path and the hash it was listed with.
using Wanted = std::pair<std::string, Hash>;

/// Downloads documents whole, each as its chunks in order up to `DocEnd` or
/// as the Server's `DocError`, with up to `kRequestsAhead` requests in flight:
/// the Server answers one stream's requests in order, so answers match
/// requests by position and small documents do not each cost a round trip.
/// `done` gets each outcome in the order of `wanted`.
asio::awaitable<Result<void>> download_all(stream::Writer& writer, Frames& reader, bool& changed,
                                           const std::vector<Wanted>& wanted,
                                           std::function<void(std::size_t, Download)> done) {
  std::size_t sent = 0;
  for (std::size_t got = 0; got < wanted.size(); ++got) {
    // Refilled half a window at a time, in one write: one packet carries many.
    if (sent < wanted.size() && sent - got <= kRequestsAhead / 2) {
      std::vector<std::uint8_t> batch;
      for (; sent < wanted.size() && sent - got < kRequestsAhead; ++sent) {
        auto frame = DocumentMsg(DocumentMsg::DocRequest{wanted[sent].first, wanted[sent].second, 0}).to_frame();
        if (!frame) co_return std::move(frame).error();
        batch.insert(batch.end(), frame->begin(), frame->end());
      }
      TARVO_AWAIT_OK(writer.send(batch));
    }
    std::vector<std::uint8_t> data;
    for (;;) {
      TARVO_AWAIT_TRY(msg, await_doc(reader, changed, [](const DocumentMsg& m) {
        return m.get_if<DocumentMsg::DocChunk>() || m.get_if<DocumentMsg::DocEnd>() ||
               m.get_if<DocumentMsg::DocError>();
      }));
      if (auto* chunk = msg->get_if<DocumentMsg::DocChunk>()) {
        if (chunk->offset != data.size()) co_return Error::format("{}: část mimo pořadí", wanted[got].first);
        data.insert(data.end(), chunk->data.begin(), chunk->data.end());
      } else if (auto* err = msg->get_if<DocumentMsg::DocError>()) {
        done(got, Download(*err));
        break;
      } else {
        done(got, Download(std::move(data)));
        break;
      }
    }
  }
  co_return success();
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

asio::awaitable<void> Kernel::documents_task(std::shared_ptr<Session> session,
                                             runtime::Receiver<Command>& commands) {
  struct Ended {
    runtime::BoundedSender<int> tx;
    ~Ended() { (void)tx.try_send(3); }
  } ended{session->ended};
  auto opened = co_await session->channel.open(StreamKind::Documents);
  if (!opened) co_return;
  auto& writer = opened->writer;
  Frames reader(executor_, std::move(opened->reader));
  const std::uint64_t epoch = session->epoch;
  fs::path root;
  if (!while_paired(epoch, [&] { root = storage_.mirror(); })) co_return;
  // File work in the copy, only while the pairing is the channel's.
  auto paired = [&](auto&& f) {
    if (!while_paired(epoch, f)) return Result<void>(Error("párování se změnilo"));
    return Result<void>(success());
  };

  // One pass: the Server's tree walked where its hashes differ from the copy's.
  auto sync_pass = [&](bool& changed) -> asio::awaitable<Result<void>> {
    auto not_transferred = TARVO_CO_TRY(sync::load_not_transferred(root));
    auto local = TARVO_CO_TRY(sync::local_mirror(root, not_transferred));
    {
      auto message = DocumentMsg(DocumentMsg::MirrorHello{local.root_hash()});
      TARVO_AWAIT_OK(send_msg(writer, message));
    }
    TARVO_AWAIT_TRY(answer, await_doc(reader, changed, [](const DocumentMsg& m) {
      return m.get_if<DocumentMsg::MirrorUpToDate>() || m.get_if<DocumentMsg::MirrorChanged>();
    }));
    // What the copy must hash to once the pass is done.
    Hash servers = local.root_hash();
    if (auto* told = answer->get_if<DocumentMsg::MirrorChanged>()) servers = told->root_hash;
    if (answer->get_if<DocumentMsg::MirrorChanged>()) {
      std::deque<std::string> queue{""};
      while (!queue.empty()) {
        std::string dir = std::move(queue.front());
        queue.pop_front();
        {
          auto message = DocumentMsg(DocumentMsg::NodeRequest{dir});
          TARVO_AWAIT_OK(send_msg(writer, message));
        }
        TARVO_AWAIT_TRY(listed, await_doc(reader, changed, [](const DocumentMsg& m) {
          return m.get_if<DocumentMsg::Node>() || m.get_if<DocumentMsg::DocError>();
        }));
        auto* node = listed->get_if<DocumentMsg::Node>();
        if (!node) continue;
        std::vector<messages::Item> mine;
        if (auto items = local.node_items(dir, SIZE_MAX)) mine = std::move(*items);
        auto diff = mirror::compare(mine, node->items);
        for (const auto& name : diff.remove) {
          auto path = sync::under(dir, name);
          if (auto p = sync::path_in_mirror(root, path)) TARVO_CO_TRY(paired([&] { remove_quietly(*p); }));
          std::erase_if(not_transferred, [&](const auto& e) {
            return e.first == path || e.first.starts_with(path + "/");
          });
        }
        for (const auto& item : node->items) {
          auto path = sync::under(dir, item.name);
          auto at = sync::path_in_mirror(root, path);
          if (!at) continue;
          std::error_code ec;
          bool is_dir = fs::is_directory(fs::symlink_status(*at, ec));
          if (item.kind == messages::ItemKind::Directory) {
            if (!is_dir && fs::exists(fs::symlink_status(*at, ec))) TARVO_CO_TRY(paired([&] { remove_quietly(*at); }));
            continue;
          }
          if (is_dir) TARVO_CO_TRY(paired([&] { remove_quietly(*at); }));
          if (item.not_transferred) {
            not_transferred[path] = item.size;
          } else {
            not_transferred.erase(path);
          }
        }
        for (const auto& name : diff.expand) queue.push_back(sync::under(dir, name));
        std::vector<Wanted> wanted;
        for (const auto& name : diff.fetch) {
          auto it = std::find_if(node->items.begin(), node->items.end(),
                                 [&](const auto& i) { return i.name == name; });
          wanted.emplace_back(sync::under(dir, name), it->hash);
        }
        TARVO_AWAIT_OK(download_all(writer, reader, changed, wanted, [&](std::size_t i, Download got) {
          if (auto* data = std::get_if<std::vector<std::uint8_t>>(&got)) {
            (void)while_paired(epoch, [&] {
              if (auto stored = sync::store_in_mirror(root, wanted[i].first, *data); !stored)
                log::warn(kTarget, "jádro: {} nelze uložit: {:#}", wanted[i].first, stored.error());
            });
          } else {
            changed = true;  // changed while listed: the next pass takes it again
          }
        }));
      }
      Result<void> saved;
      TARVO_CO_TRY(paired([&] { saved = sync::save_not_transferred(root, not_transferred); }));
      TARVO_CO_TRY(std::move(saved));
      local = TARVO_CO_TRY(sync::local_mirror(root, not_transferred));
    }
    {
      auto message = DocumentMsg(DocumentMsg::MirrorAck{local.root_hash()});
      TARVO_AWAIT_OK(send_msg(writer, message));
    }
    const Hash mine = local.root_hash();
    {
      auto guard = co_await mirror_lock_.lock();
      mirror_ = std::make_shared<mirror::Mirror>(std::move(local));
    }
    mirror_invalid_.store(false);
    if (changed) co_return success();  // the next pass follows the Server's newer root
    if (mine != servers) {
      // Something the Server listed could not be stored: not in sync, and
      // another pass would only fail the same way.
      log::warn(kTarget, "jádro: kopie zrcadla se neshoduje se Serverem ({} místo {})",
                frame::to_hex(mine).substr(0, 16), frame::to_hex(servers).substr(0, 16));
      co_return success();
    }
    AfterDownload done(shared_from_this(), mine);
    phase(static_cast<std::uint8_t>(PhaseByte::InSync));
    co_return success();
  };

  auto run_sync = [&]() -> asio::awaitable<Result<void>> {
    bool changed = true;
    for (int pass = 0; changed && pass < 8; ++pass) {
      changed = false;
      TARVO_AWAIT_OK(sync_pass(changed));
    }
    co_return success();
  };

  auto write_result = [&](const std::string& path) -> asio::awaitable<Result<std::uint32_t>> {
    bool changed = false;
    TARVO_AWAIT_TRY(msg, await_doc(reader, changed, [](const DocumentMsg& m) {
      return m.get_if<DocumentMsg::DocWriteResult>() != nullptr;
    }));
    auto* r = msg->get_if<DocumentMsg::DocWriteResult>();
    emit(KernelEvent::TwoTextsWithByte{path, r->description, static_cast<std::uint8_t>(r->code)});
    co_return r->code;
  };

  if (auto r = co_await run_sync(); !r) {
    log::debug(kTarget, "jádro: synchronizace Dokumentů skončila: {:#}", r.error());
    co_return;
  }
  for (;;) {
    auto [frame, cmd] = co_await runtime::select(reader.next(), commands.recv());
    // Kept from here until answered: a channel lost meanwhile hands it on.
    if (cmd && *cmd) {
      session->doing = std::move(**cmd);
      session->doing_written = false;
    }
    Result<void> outcome;
    if (frame) {
      if (!*frame || !**frame) co_return;
      auto msg = DocumentMsg::from_body((**frame)->kind, (**frame)->body);
      if (msg && msg->get_if<DocumentMsg::MirrorChanged>()) outcome = co_await run_sync();
    }
    if (cmd && outcome) {
      if (!*cmd) co_return;
      ++documents_waiting_;
      struct Waiting {
        std::atomic<int>& n;
        ~Waiting() { --n; }
      } counted{documents_waiting_};
      auto& v = session->doing->v;
      if (std::get_if<Command::Sync>(&v)) {
        outcome = co_await run_sync();
      } else if (auto* f = std::get_if<Command::Fetch>(&v)) {
        bool changed = false;
        std::optional<Download> got;
        const std::vector<Wanted> one{{f->path, f->hash}};
        outcome = co_await download_all(writer, reader, changed, one,
                                        [&](std::size_t, Download d) { got = std::move(d); });
        if (!got) {
          // the stream failed: `outcome` says why
        } else if (auto* data = std::get_if<std::vector<std::uint8_t>>(&*got)) {
          fs::path file;
          Result<void> written = Error("párování se změnilo");
          (void)while_paired(epoch, [&] {
            file = cached_path(f->path, f->hash);
            std::error_code ec;
            fs::create_directories(file.parent_path(), ec);
            written = storage::write_private(file, *data);
            if (written) (void)prune_cache(file, kCacheBudget);
          });
          if (written)
            emit(KernelEvent::Downloaded{
                f->hash, static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX)), 1});
          else
            emit(KernelEvent::TwoTextsWithByte{f->path, written.error().full(),
                                               static_cast<std::uint8_t>(messages::ErrorCode::InternalError)});
        } else {
          auto& err = std::get<DocumentMsg::DocError>(*got);
          emit(KernelEvent::TwoTextsWithByte{f->path, err.description, static_cast<std::uint8_t>(err.code)});
        }
        if (outcome && changed) outcome = co_await run_sync();
      } else if (auto* w = std::get_if<Command::WriteDocument>(&v)) {
        DocumentMsg announce = DocumentMsg::DocWrite{w->path, w->original, w->content.size()};
        session->doing_written = true;
        outcome = co_await send_msg(writer, announce);
        std::size_t pos = 0;
        // Each chunk is copied once, into the frame buffer reused for all of them.
        messages::InPlaceFrame frame(std::min(kChunk, w->content.size()));
        do {
          if (!outcome) break;
          std::size_t n = std::min(kChunk, w->content.size() - pos);
          if (n > 0) std::memcpy(frame.data().data(), w->content.data() + pos, n);
          auto bytes = frame.frame(messages::FrameParts::doc_write_chunk(n, pos + n == w->content.size()), n);
          outcome = co_await writer.send(bytes);
          pos += n;
        } while (pos < w->content.size());
        if (outcome) {
          auto code = co_await write_result(w->path);
          if (!code) outcome = std::move(code).error();
          else if (*code == 0)
            (void)while_paired(epoch, [&] { (void)sync::store_in_mirror(root, w->path, w->content); });
        }
      } else if (auto* m = std::get_if<Command::MakeDir>(&v)) {
        {
          auto message = DocumentMsg(DocumentMsg::DocMkdir{m->path});
          outcome = co_await send_msg(writer, message);
        }
        if (outcome) {
          auto code = co_await write_result(m->path);
          if (!code) outcome = std::move(code).error();
        }
      } else if (auto* d = std::get_if<Command::Delete>(&v)) {
        {
          auto message = DocumentMsg(DocumentMsg::DocDelete{d->path, d->hash});
          session->doing_written = true;
          outcome = co_await send_msg(writer, message);
        }
        if (outcome) {
          auto code = co_await write_result(d->path);
          if (!code) outcome = std::move(code).error();
        }
      }
    }
    if (!outcome) {
      log::debug(kTarget, "jádro: proud Dokumentů skončil: {:#}", outcome.error());
      co_return;
    }
    if (cmd) session->doing.reset();
  }
}

asio::awaitable<void> Kernel::tunnel_task(std::uint16_t port, asio::ip::tcp::acceptor acceptor) {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    runtime::spawn(executor_, tunnel_connection(port, std::move(socket)));
  }
}

asio::awaitable<void> Kernel::tunnel_connection(std::uint16_t port, asio::ip::tcp::socket socket) {
  auto self = shared_from_this();
  std::shared_ptr<channel::Channel> chan;
  {
    auto guard = co_await channel_lock_.lock();
    if (channel_) chan = *channel_;
  }
  if (!chan) co_return;
  auto opened = co_await chan->open(StreamKind::Preview);
  if (!opened) co_return;
  (void)opened->writer.set_priority(priority_of(StreamKind::Preview));
  {
    auto message = PreviewMsg(PreviewMsg::PreviewOpen{port});
    auto sent_ok = co_await send_msg(opened->writer, message);
    if (!sent_ok) co_return;
  }
  auto first = co_await next_msg<PreviewMsg>(opened->reader);
  if (!first || !*first) co_return;
  if (auto* rejected = (*first)->get_if<PreviewMsg::PreviewRejected>()) {
    emit(KernelEvent::TextWithByte{rejected->description, static_cast<std::uint8_t>(rejected->code)});
    co_return;
  }
  if (!(*first)->get_if<PreviewMsg::PreviewOpened>()) co_return;

  auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
  // Stream to socket on a task of its own; socket to stream here.
  auto inbound = runtime::spawn(
      executor_,
      [](std::shared_ptr<asio::ip::tcp::socket> s, stream::Reader reader) -> asio::awaitable<void> {
        for (;;) {
          auto bytes = co_await reader.next_view();  // lent until the next read
          if (!bytes || !*bytes) break;
          auto [ec, n] = co_await asio::async_write(*s, asio::buffer(**bytes),
                                                    asio::as_tuple(asio::use_awaitable));
          if (ec || n == 0) break;
        }
        boost::system::error_code ignored;
        s->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      }(shared, std::move(opened->reader)));
  std::vector<std::uint8_t> buffer(16384);
  for (;;) {
    auto [ec, n] = co_await shared->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    auto sent = co_await opened->writer.send_raw(std::span(buffer.data(), n));
    if (!sent) break;
  }
  (void)co_await opened->writer.finish();
  (void)co_await inbound.join();
}

}  // namespace kernel::client
