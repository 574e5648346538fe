// The Kernel's task: start and stop, dialling the Server again after a back-off
// or a network change, Hello/Welcome, and one channel's Control stream and
// liveness. Its commands go on to conversation.cpp, documents.cpp, tunnel.cpp.
#include "kernel/src/client/client.hpp"

#include "kernel/src/client/internal.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/quic/quic.hpp"
#include "kernel/src/socket.hpp"
#include "kernel/src/stream_priority.hpp"
#include "kernel/src/utf8.hpp"

#include <algorithm>
#include <chrono>
#include <deque>

namespace kernel::client {

namespace fs = std::filesystem;
using stream_priority::priority_of;

namespace {

constexpr std::uint32_t kProtocolMajor = 1;
constexpr std::string_view kAppVersion = "tarvo-client/0.1";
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

/// The Control writer: what the Control slot is given goes out in order; it
/// stops at the first failed write.
asio::awaitable<void> control_writer(stream::Writer w, runtime::Receiver<Control> rx,
                                     runtime::BoundedSender<int> ended) {
  while (auto msg = co_await rx.recv()) {
    auto sent_ok = co_await send_msg(w, *msg);
    if (!sent_ok) break;
  }
  (void)ended.try_send(1);
}

/// Liveness of a channel: a Ping is acknowledged by the Server's QUIC stack
/// even while its Control stream is busy, so any datagram after it shows the
/// path works.
class Liveness {
 public:
  enum class Step { Wait, Ping, Silent };
  using Clock = std::chrono::steady_clock;

  Liveness() {
    const auto now = Clock::now();
    next_check = now + kLivenessTick;
    last_ping_ = now;
  }

  /// Looks at once, and a Ping is due.
  void check_now() {
    last_ping_ = {};
    next_check = Clock::now();
  }
  /// At `next_check`, `heard` datagrams received so far: `Ping` when one is
  /// to go out now, `Silent` when none came for too long after the last.
  template <typename Waiting>
  Step look(std::uint64_t heard, Waiting&& waiting) {
    const auto now = Clock::now();
    if (ping_at_ && heard > heard_before_ping_) ping_at_.reset();
    if (ping_at_ && now - *ping_at_ >= kSilentLimit) {
      log::info(kTarget, "jádro: kanál {} s nic nepřenesl, vytáčím znovu",
                std::chrono::duration_cast<std::chrono::seconds>(now - *ping_at_).count());
      return Step::Silent;
    }
    Step step = Step::Wait;
    if (!ping_at_ && now - last_ping_ >= (waiting() ? kPingWaiting : kPingIdle)) {
      step = Step::Ping;
      ping_at_ = now;
      heard_before_ping_ = heard;
      last_ping_ = now;
    }
    next_check = now + kLivenessTick;
    return step;
  }

  Clock::time_point next_check;

 private:
  Clock::time_point last_ping_;
  std::optional<Clock::time_point> ping_at_;
  std::uint64_t heard_before_ping_ = 0;
};

}  // namespace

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

asio::awaitable<Result<channel::Channel::Opened>> open_stream(channel::Channel& channel, StreamKind kind) {
  auto opened = co_await channel.open(kind);
  if (opened) (void)opened->writer.set_priority(priority_of(kind));
  co_return opened;
}

std::optional<Status::Refused> refusal_of(const Error& e) {
  const auto code = static_cast<std::uint32_t>(messages::ErrorCode::NotAuthorized);
  if (e.kind() == ErrorKind::HandshakeRefused)
    return Status::Refused{fmt::format("Server Klienta odmítl: {:#}", e), code};
  // Not the Server that was paired (its state was reset, or another machine
  // answers at the address): no later attempt can succeed.
  if (e.kind() == ErrorKind::FingerprintMismatch)
    return Status::Refused{fmt::format("Server se neprokázal spárovaným otiskem: {:#}", e), code};
  return std::nullopt;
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
      report_undelivered(held);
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
    // Only a channel that held starts the back-off over: one that ends soon
    // after its Welcome, whatever ends it, must not make the phone dial in a
    // tight loop.
    const bool lasted = welcomed_ && std::chrono::steady_clock::now() - welcomed_at_ >= kHeldLong;
    welcomed_ = false;
    if (lasted) attempt = 0;
    // A channel that held and went silent, or one replaced after a network
    // change: every path is dialled again at once, without a back-off.
    if (ending == Ending::Moved || (ending == Ending::Dead && lasted)) continue;
    if (ending != Ending::Lost && ending != Ending::Dead) break;
    ++attempt;
    emit(KernelEvent::Status{Status{Status::Retrying{static_cast<std::uint8_t>(std::min(attempt, 255u))}}});
    if (co_await back_off(attempt, commands, held, changes, network)) {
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
  report_undelivered(held);
  if (ending == Ending::Stopped) emit(KernelEvent::Status{Status{Status::Idle{}}});
}

void Kernel::report_undelivered(std::deque<Command>& held) {
  next_route_.reset();
  report_unanswered();
  if (held.empty()) return;
  for (const auto& c : held)
    emit(KernelEvent::TextWithByte{fmt::format("příkaz, který se k Serveru nedostal: {}", describe(c)),
                                   static_cast<std::uint8_t>(messages::ErrorCode::InternalError)});
  emit(KernelEvent::TextWithByte{fmt::format("příkazy, které se k Serveru nedostaly: {}", held.size()),
                                 static_cast<std::uint8_t>(messages::ErrorCode::InternalError)});
  held.clear();
}

asio::awaitable<bool> Kernel::back_off(std::uint32_t attempt, runtime::Receiver<Command>& commands,
                                       std::deque<Command>& held, runtime::WatchReceiver<std::uint64_t>& changes,
                                       runtime::WatchReceiver<std::uint64_t>& network) {
  auto delay = backoff_delay(attempt);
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
  co_return stopped;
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

/// What the steps of serving one channel share, from its Welcome to its end.
struct Kernel::Link {
  const storage::PairingRecord& record;
  std::uint64_t epoch;
  dial::Route& route;
  Frames& reader;                             ///< the Control stream's
  runtime::UnboundedSender<Control>& control;  ///< to the Control writer
  std::shared_ptr<Session> session;
  runtime::Receiver<int>& ended;
  runtime::Receiver<Command>& commands;
  runtime::WatchReceiver<std::uint64_t>& changes;
  runtime::WatchReceiver<std::uint64_t>& network;
  /// After a network change a second dial runs beside this channel; the
  /// first channel it makes takes over.
  runtime::Task beside{};
  std::pair<runtime::UnboundedSender<Result<dial::Route>>, runtime::Receiver<Result<dial::Route>>> dialled =
      runtime::unbounded_channel<Result<dial::Route>>();
  /// A command taken in the step that ends the channel is not handed to its
  /// stream tasks: it goes to the next channel after what they never took.
  std::optional<Command> taken{};
};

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
  auto network = network_changes_.subscribe();
  auto routed = co_await route_to(record, network);
  if (!routed) co_return Ending::Lost;
  auto& route = *routed;
  if (!route) co_return failed(route.error());
  // Declared after the route: the endpoint closes before a relay link goes.
  struct CloseEndpoint {
    std::shared_ptr<quic::Endpoint> e;
    ~CloseEndpoint() { e->close(); }
  } closer{route->endpoint};
  auto chan = std::make_shared<channel::Channel>(std::move(route->channel));
  auto opened = co_await open_stream(*chan, StreamKind::Control);
  if (!opened) co_return failed(opened.error());
  Frames reader(ex, std::move(opened->reader));
  if (auto ended = co_await greet(record, epoch, opened->writer, reader)) co_return *ended;

  auto [control_tx, control_rx] = runtime::unbounded_channel<Control>();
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
  auto writer = runtime::spawn(ex, control_writer(std::move(opened->writer), std::move(control_rx), ended_tx));
  // The queues outlive their tasks: what those never took goes to the next channel.
  auto conversation = runtime::spawn(ex, conversation_task(session, conv_rx));
  auto documents = runtime::spawn(ex, documents_task(session, docs_rx));

  Link link{record, epoch, *route, reader, control_tx, session, ended_rx, commands, changes, network};
  const Ending ending = co_await carry(link, held);

  {
    auto guard = co_await control_lock_.lock();
    control_.reset();
  }
  {
    auto guard = co_await channel_lock_.lock();
    channel_.reset();
  }
  link.beside.abort();
  (void)co_await link.beside.join();
  conversation.abort();
  documents.abort();
  writer.abort();
  (void)co_await conversation.join();
  (void)co_await documents.join();
  (void)co_await writer.join();
  requeue(*session, conv_rx, docs_rx, held);
  if (link.taken) held.push_back(std::move(*link.taken));
  // The close runs later on the endpoint's strand: a host app that stops its
  // run time right after the stop would drop it unsent and leave the Server
  // waiting out its idle timeout. The wait for idle returns once it is out.
  route->endpoint->close();
  (void)co_await runtime::with_timeout(route->endpoint->wait_idle(), kCloseLimit);
  co_await dial::settle(*route, kCloseLimit);
  co_return ending;
}

// The Server checks the Client's certificate only after the Client has seen
// its handshake complete, so its refusal may surface at any step up to the
// Welcome: a revoked or unknown Client hears it there.
Kernel::Ending Kernel::failed(const Error& e) {
  if (auto refused = refusal_of(e)) {
    emit(KernelEvent::Status{Status{std::move(*refused)}});
    return Ending::Refused;
  }
  log::debug(kTarget, "jádro: spojení se Serverem selhalo: {:#}", e);
  return Ending::Lost;
}

asio::awaitable<std::optional<Result<dial::Route>>> Kernel::route_to(
    const storage::PairingRecord& record, runtime::WatchReceiver<std::uint64_t>& network) {
  if (next_route_) {
    Result<dial::Route> route = std::move(*next_route_);
    next_route_.reset();
    co_return route;
  }
  for (;;) {
    auto [got, moved] = co_await runtime::select(dial_server(record), network.changed());
    if (got) co_return std::move(*got);
    if (!moved || !*moved) co_return std::nullopt;
    log::debug(kTarget, "jádro: síť se změnila, vytáčím znovu");
  }
}

asio::awaitable<std::optional<Kernel::Ending>> Kernel::greet(const storage::PairingRecord& record,
                                                             std::uint64_t epoch, stream::Writer& writer,
                                                             Frames& reader) {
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
    auto sent_ok = co_await send_msg(writer, message);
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
      welcomed_at_ = std::chrono::steady_clock::now();
      emit(KernelEvent::Status{Status{Status::Connected{}}});
      emit(KernelEvent::PreviewTargets{welcome->preview_targets});
      phase_counter_.fetch_add(1);
      phase(static_cast<std::uint8_t>(PhaseByte::Welcomed));
      dialling_ = false;  // commands are read from here on
      co_return std::nullopt;
    }
  }
}

asio::awaitable<Kernel::Ending> Kernel::carry(Link& link, std::deque<Command>& held) {
  Ending ending = Ending::Lost;
  bool done = false;
  bool stopped = false;
  // What was given while there was no channel goes first, in order.
  while (!held.empty() && !done) {
    Command c = std::move(held.front());
    held.pop_front();
    if (co_await route_command(*link.session, c)) stopped = done = true;
  }

  Liveness liveness;
  auto waiting = [&] {
    std::lock_guard lock(unanswered_lock_);
    return !unanswered_.empty() || documents_waiting_.load() > 0;
  };
  while (!done) {
    auto [frame, cmd, end, changed, moved, dialled, tick] = co_await runtime::select(
        link.reader.next(), link.commands.recv(), link.ended.recv(), link.changes.changed(),
        link.network.changed(), link.dialled.second.recv(), runtime::sleep_until(liveness.next_check));
    if (cmd && *cmd) link.taken = std::move(**cmd);
    if (end) break;
    if (moved && *moved) {
      log::debug(kTarget, "jádro: síť se změnila, vytáčím vedle stávajícího kanálu");
      dial_beside(link);
      liveness.check_now();  // and the current channel is checked at once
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
      const auto step = liveness.look(link.route.endpoint->stats().datagrams_received, waiting);
      if (step == Liveness::Step::Silent) {
        ending = Ending::Dead;
        break;
      }
      if (step == Liveness::Step::Ping) (void)link.control.send(Control::Ping{});
    }
    if (frame) {
      if (!*frame || !**frame) break;
      auto msg = Control::from_body((**frame)->kind, (**frame)->body);
      if (msg && on_control(*msg, link.control)) done = true;
    }
    if (cmd && !*cmd) {
      stopped = true;
      break;
    }
    if (link.taken && !done) {
      Command c = std::move(*link.taken);
      link.taken.reset();
      if (co_await route_command(*link.session, c)) stopped = done = true;
    }
    if (changed && *changed) break;
  }
  if (link.taken && std::holds_alternative<Command::Stop>(link.taken->v)) {
    stopped = true;
    link.taken.reset();
  }
  if (stopped) ending = Ending::Stopped;
  else if (this->epoch() != link.epoch) ending = Ending::Repaired;
  co_return ending;
}

void Kernel::dial_beside(Link& link) {
  link.beside.abort();
  link.beside = runtime::spawn(executor_, [](std::shared_ptr<Kernel> k, storage::PairingRecord r,
                                             runtime::UnboundedSender<Result<dial::Route>> tx) -> asio::awaitable<void> {
    auto got = co_await k->dial_server(r, true);
    (void)tx.send(std::move(got));
  }(shared_from_this(), link.record, link.dialled.first));
}

asio::awaitable<bool> Kernel::route_command(Session& session, Command& c) {
  auto& v = c.v;
  if (std::holds_alternative<Command::Stop>(v)) co_return true;
  if (std::holds_alternative<Command::Sync>(v) || std::holds_alternative<Command::Fetch>(v) ||
      std::holds_alternative<Command::WriteDocument>(v) || std::holds_alternative<Command::MakeDir>(v) ||
      std::holds_alternative<Command::Delete>(v)) {
    (void)session.documents.send(std::move(c));
  } else if (auto* open = std::get_if<Command::OpenPreview>(&v)) {
    co_await open_preview(open->port);
  } else if (auto* close = std::get_if<Command::ClosePreview>(&v)) {
    co_await close_preview(close->port);
  } else {
    (void)session.conversation.send(std::move(c));
  }
  co_return false;
}

bool Kernel::on_control(const Control& message, runtime::UnboundedSender<Control>& control) {
  bool stopping = false;
  std::visit(
      [&](const auto& m) {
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
          stopping = true;
        } else if constexpr (std::is_same_v<M, Control::Ping>)
          (void)control.send(Control::Pong{});
      },
      message.v);
  return stopping;
}

void Kernel::requeue(Session& session, runtime::Receiver<Command>& conversation,
                     runtime::Receiver<Command>& documents, std::deque<Command>& held) {
  if (session.taken) held.push_back(std::move(*session.taken));
  while (auto left = conversation.try_recv()) held.push_back(std::move(*left));
  if (auto& doing = session.doing) {
    // A write or deletion may have been carried out before the answer was
    // lost: sent again it would be refused or repeated, so it is reported.
    auto& v = doing->v;
    if (session.doing_written &&
        (std::holds_alternative<Command::WriteDocument>(v) || std::holds_alternative<Command::Delete>(v)))
      report_unconfirmed(*doing);
    else if (!std::holds_alternative<Command::Sync>(v))  // each channel syncs anyway
      held.push_back(std::move(*doing));
    doing.reset();
  }
  while (auto left = documents.try_recv()) held.push_back(std::move(*left));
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

}  // namespace kernel::client
