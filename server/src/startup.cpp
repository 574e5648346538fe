#include "server/src/startup.hpp"

#include "kernel/src/channel.hpp"
#include "kernel/src/decimal.hpp"
#include "kernel/src/frame.hpp"
#include "kernel/src/guide.hpp"
#include "kernel/src/identity.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/messages/messages.hpp"
#include "kernel/src/platform.hpp"
#include "kernel/src/relay.hpp"
#include "kernel/src/socket.hpp"
#include "server/src/attachments.hpp"
#include "server/src/cli.hpp"
#include "server/src/control/control.hpp"
#include "server/src/documents.hpp"
#include "server/src/login.hpp"
#include "server/src/session/session.hpp"
#include "server/src/service.hpp"
#include "server/src/state_dir.hpp"
#include "server/src/upnp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

namespace tarvo {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kernel::Error;
using kernel::Result;
constexpr std::string_view kTarget = "tarvo";
/// How long the exit waits for the endpoint's close to have run.
constexpr std::chrono::seconds kCloseLimit{2};

using server::control::StopRequest;

/// The port the system chose for an earlier run, asked for again at the next
/// one: a phone paired without a Service knows the Server only there.
constexpr std::string_view kPortFile = "server.port";

std::optional<std::uint16_t> kept_port(const fs::path& state_dir) {
  auto text = kernel::platform::read_file(state_dir / kPortFile);
  if (!text) return std::nullopt;
  std::string_view digits(*text);
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r' || digits.back() == ' '))
    digits.remove_suffix(1);
  auto port = kernel::decimal::parse<std::uint16_t>(digits);
  if (!port || *port == 0) {
    kernel::log::warn(kTarget, "server: {} nedává číslo portu, nechám systém vybrat nový",
                      (state_dir / kPortFile).string());
    return std::nullopt;
  }
  return *port;
}

void keep_port(const fs::path& state_dir, std::uint16_t port) {
  auto text = fmt::format("{}\n", port);
  auto written = kernel::platform::replace_owner_only(
      state_dir / kPortFile, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written)
    kernel::log::warn(kTarget, "server: port {} si nezapamatuji, příští start vybere jiný: {:#}", port,
                      written.error());
}

/// Two Servers on one state directory would overwrite each other's files:
/// the first holds this lock until its process ends.
Result<void> lock_state_dir(const fs::path& state_dir) {
  // Conversations, the Clients and the identity live here: a new directory
  // is the owner's only, an existing one open to others is pointed out.
  std::error_code ec;
  bool existed = fs::is_directory(state_dir, ec);
  TARVO_TRY(kernel::platform::create_private_dirs(state_dir)
                .context(fmt::format("vytvoření adresáře {}", state_dir.string())));
  auto mode = kernel::platform::permission_bits(state_dir);
  if (existed && mode && (*mode & 077) != 0)
    kernel::log::warn(kTarget,
                      "server: adresář stavu {} mohou číst i jiní uživatelé (práva {:o}); nech ho jen sobě: chmod "
                      "700 {}",
                      state_dir.string(), *mode, tarvo::shell_word(state_dir.string()));
  auto held = TARVO_TRY(kernel::platform::lock_file(server::control::lock_path(state_dir)));
  if (!held)
    return Error::format("adresář stavu {} už používá jiný běžící Server; ukonči ho (`{}`), nebo zvol "
                         "jiný přes --state-dir",
                         state_dir.string(), remote_command("stop", state_dir));
  return kernel::success();  // the descriptor stays open until the process ends
}

/// Whether the Service link will be started, and with it a relay.
bool settings_have_service(const server::settings::Settings& s) {
  return s.service_address && s.secret && s.service_fingerprint;
}

enum class Ending { Listener, Stop, StopClosed, Interrupt, NoInterrupt };

/// Accepts channels until a stop request, the interrupt key or the end of
/// the listener; one handshake at a time.
asio::awaitable<Ending> main_loop(std::shared_ptr<server::session::Server> server,
                                  kernel::channel::Listener& listener,
                                  kernel::runtime::Receiver<StopRequest>& stop) {
  auto executor = co_await asio::this_coro::executor;
  // One signal set for the whole loop: a signal between two passes is kept
  // for the next one. Once it is gone, a second one ends the process.
  asio::signal_set interrupt(executor);
  boost::system::error_code ec;
  for (int sig : kernel::platform::stop_signals()) {
    interrupt.add(sig, ec);
    if (ec) co_return Ending::NoInterrupt;
  }
  auto pressed = [&]() -> asio::awaitable<std::pair<boost::system::error_code, int>> {
    auto [e, sig] = co_await interrupt.async_wait(asio::as_tuple(asio::use_awaitable));
    // Dropped by `select` because another source won: that is no result of
    // this wait, and must not read as a failure to listen.
    if (e == asio::error::operation_aborted) throw boost::system::system_error(e);
    co_return std::pair{e, sig};
  };
  for (;;) {
    auto [incoming, request, key] = co_await kernel::runtime::select(listener.next(), stop.recv(), pressed());
    // Every engaged result is handled: an accepted channel is served even
    // when a stop came in the same step.
    if (incoming) {
      if (!*incoming) co_return Ending::Listener;
      auto& channel = **incoming;
      if (!channel) {
        // A handshake dropped because a stop or the key won this pass ends
        // as a failure too; only a failure of its own is worth the line.
        if (!request && !key) kernel::log::debug(kTarget, "server: spojení se neustavilo: {:#}", channel.error());
      } else {
        kernel::runtime::spawn(executor, server::session::Server::serve_channel(server, std::move(*channel)));
      }
    }
    if (request) {
      if (!*request) co_return Ending::StopClosed;
      kernel::log::info(kTarget, "server: ukončuji na žádost z CLI");
      co_return Ending::Stop;
    }
    if (key) {
      if (key->first) co_return Ending::NoInterrupt;
      kernel::log::info(kTarget, "server: ukončuji ({})", kernel::platform::stop_signal_name(key->second));
      co_return Ending::Interrupt;
    }
  }
}

/// The farewell, then the wait until the endpoint holds no connection.
asio::awaitable<void> shutdown_gracefully(std::shared_ptr<server::session::Server> server,
                                          std::shared_ptr<kernel::quic::Endpoint> endpoint) {
  // A phone that lost its network or was killed never closes: once it has
  // left the farewell unanswered for a short while, its connection goes.
  endpoint->let_go_unanswered();
  co_await server->farewell("Server byl ukončen uživatelem");
  co_await endpoint->wait_idle();
}

}  // namespace

std::chrono::seconds end_limit() {
  // The Service link's close, the endpoint's close, one exchange with the
  // router, and a second for the process to end.
  return kShutdownLimit + 2 * kCloseLimit + server::upnp::kWait + std::chrono::seconds(1);
}

Result<void> seed_welcome(server::store::Store& store) {
  if (!store.conversations.empty()) return kernel::success();
  std::uint64_t now = server::session::now();
  auto id = TARVO_TRY(store.create(now));
  using kernel::messages::EventKind;
  for (EventKind kind : {EventKind(EventKind::PromptAccepted{std::string(kernel::guide::kWelcomePrompt), 0, 0}),
                         EventKind(EventKind::TextDelta{std::string(kernel::guide::kWelcomeText)}),
                         EventKind(EventKind::TurnFinished{std::string(kernel::guide::kWelcomeSummary)})})
    TARVO_TRY(store.write_event(id, std::move(kind), now));
  kernel::log::info(kTarget, "server: naseedována uvítací Konverzace průvodce");
  return kernel::success();
}

Result<void> start(server::settings::Settings settings, std::string address, bool no_upnp, bool port_given,
                   kernel::runtime::Runtime& runtime) {
  TARVO_TRY(lock_state_dir(settings.state_dir));

  // Before the key is written: no repository around it ever offers it.
  auto ignored = server::state_dir::keep_out_of_git(settings.state_dir, settings.working_dir);
  if (!ignored)
    kernel::log::warn(kTarget, "server: git může adresář stavu {} nabídnout ke commitu, i s klíčem identity: {:#}",
                      settings.state_dir.string(), ignored.error());
  else if (*ignored == server::state_dir::Kept::Users)
    kernel::log::warn(kTarget,
                      "server: adresář stavu {} nepatří jen Serveru a {} v něm zůstal, jak byl: git může nabídnout "
                      "ke commitu i klíč identity Serveru; dej Serveru adresář vlastní (`--state-dir .tarvo`)",
                      settings.state_dir.string(), server::state_dir::kIgnoreFile);

  // 1–2. Login probe; demo mode when the agent tool cannot be used.
  auto login = server::login::detect(settings.agent_command, settings.working_dir);
  if (login.outcome() != server::login::Login::Outcome::LoggedIn) {
    std::error_code ec;
    fs::path guide = fs::absolute(settings.state_dir / "guide", ec);  // the mirror root must be absolute
    if (ec) guide = settings.state_dir / "guide";
    TARVO_TRY(kernel::guide::unpack(guide).context("rozbalení ukázkového projektu"));
    kernel::log::warn(kTarget, "server: ukázkový režim — {}", login.reason());
    kernel::log::info(kTarget, "server: místo projektu se zrcadlí průvodce v {}", guide.string());
    settings.working_dir = guide;
    settings.mirror.root = guide;
    settings.demo = true;
  }

  // 3–6. Identity, attachments of the last run, store, welcome.
  auto identity = TARVO_TRY(kernel::identity::Persistent::load_or_create(settings.state_dir, "server"));
  if (identity.created) kernel::log::info(kTarget, "identity: vytvořena, otisk {}", identity.fingerprint());
  server::attachments::cleanup(settings.state_dir);
  auto store = TARVO_TRY(server::store::Store::open(settings.state_dir));
  // An earlier run that was killed left its turns open: closed before
  // anything else is stored, so none of them looks as if it still ran.
  if (auto closed = store.close_cut_turns(server::session::now()); !closed)
    kernel::log::warn(kTarget, "state: nedokončené tahy nelze uzavřít: {:#}", closed.error());
  else
    for (const auto& id : *closed)
      kernel::log::info(kTarget, "state: Konverzace {} skončila uprostřed tahu, uzavřena", kernel::frame::to_hex(id));
  std::size_t clients = store.clients.size();
  if (settings.demo) TARVO_TRY(seed_welcome(store));

  // 7–9. First scan, listening address, shared settings, second identity.
  auto scanner = TARVO_TRY(server::documents::Scanner::build(
      server::documents::without_state_dir(settings.mirror, settings.state_dir)));
  std::optional<std::uint16_t> kept;
  if (!port_given) kept = kept_port(settings.state_dir);
  const std::uint16_t port = kept.value_or(settings.listen_port);
  auto listen_at = TARVO_TRY(kernel::socket::parse_address(fmt::format("{}:{}", address, port))
                                 .context(fmt::format("adresa {}:{} není platná", address, port)));
  auto shared = std::make_shared<const server::settings::Settings>(std::move(settings));
  auto second = TARVO_TRY(kernel::identity::Persistent::load_or_create(shared->state_dir, "server"));

  // 10–12. Server core, QUIC listener, rescan task.
  auto executor = runtime.executor();
  auto server = server::session::Server::create(executor, shared, std::move(store), scanner, std::move(second));
  const std::string pair_command = remote_command("pair", shared->state_dir);
  auto listen = [&] {
    return kernel::channel::Listener::start(executor, listen_at, identity, server->pairings,
                                            kernel::relay::transport(), pair_command);
  };
  auto started = listen();
  if (!started && kept) {
    auto refusal = std::move(started).error();
    listen_at.port(0);
    started = listen();
    if (started)
      kernel::log::warn(kTarget,
                        "server: port {} z minulého běhu nelze použít ({}), naslouchám na jiném; telefony "
                        "spárované bez Služby je třeba spárovat znovu (`{}`)",
                        *kept, refusal.root_cause(), pair_command);
  }
  auto listener = TARVO_TRY(std::move(started));
  auto bound = TARVO_TRY(listener.address());
  if (!port_given && bound.port() != kept) keep_port(shared->state_dir, bound.port());
  kernel::runtime::spawn(executor, server::documents::Scanner::run_loop(scanner, shared->scan_interval_s));

  // 13. Port mapping. From here on a failed start withdraws it: a permanent
  // lease would otherwise stay on the router for good.
  std::shared_ptr<server::upnp::Mapping> mapping;
  if (no_upnp) {
    kernel::log::info(kTarget, "server: UPnP vypnuto přepínačem, port se mapovat nebude");
  } else {
    // Without a Service there is no relay to fall back on.
    const bool relay = settings_have_service(*shared);
    mapping = runtime.block_on(server::upnp::arrange(bound, server::upnp::kRenewalPeriod, relay));
  }
  auto withdraw = [&] {
    if (mapping) runtime.block_on(mapping->cancel());
  };

  // 14. Service link. Every way out of start-up from here stops it while the
  // run time still runs: its task and its login belong to that run time.
  std::shared_ptr<server::service::Link> service_link;
  struct StopLink {
    kernel::runtime::Runtime& runtime;
    std::shared_ptr<server::service::Link>& link;
    ~StopLink() {
      if (link) runtime.block_on(link->stop(kCloseLimit));
    }
  } stop_link{runtime, service_link};
  if (!shared->service_address) {
    kernel::log::info(kTarget, "server: Služba nenakonfigurována, naslouchám jen přímo");
  } else if (!shared->secret) {
    kernel::log::warn(kTarget, "server: adresa Služby je zadaná, ale chybí sdílené tajemství");
  } else {
    server::service::Settings link;
    link.service_address = *shared->service_address;
    link.secret = *shared->secret;
    link.service_fingerprint = shared->service_fingerprint.value_or("");
    link.server_fingerprint = identity.fingerprint();
    link.socket = listener.socket();
    link.endpoint = listener.endpoint();
    link.mapping = mapping;
    link.data_port = bound.port();
    if (auto started = server::service::start(executor, std::move(link)); !started)
      kernel::log::warn(kTarget, "server: ke Službě se nepřipojím — {:#}", started.error());
    else
      service_link = std::move(*started);
    server->set_service_link(service_link);
  }

  // 15. Control interface; it holds the only sending ends of the stop channel.
  auto [stop_tx, stop_rx] = kernel::runtime::bounded_channel<StopRequest>(1);
  auto control = runtime.block_on(server::control::start(shared->state_dir, server, std::move(stop_tx), bound));
  if (!control) {
    withdraw();
    return control;
  }

  // 16–17. Start-up lines and the agent host check.
  kernel::log::info(kTarget, "server: naslouchám na {}", kernel::socket::format_address(bound));
  kernel::log::info(kTarget, "server: Pracovní adresář {}", shared->working_dir.string());
  kernel::log::info(kTarget, "server: otisk {}", identity.fingerprint());
  if (clients == 0)
    kernel::log::warn(kTarget, "server: žádný spárovaný Klient — spusť `{}`", pair_command);
  if (auto reason = runtime.block_on(server->agent_unavailable_reason()))
    kernel::log::warn(kTarget, "server: Agent není k dispozici — {}", *reason);

  // 18. Main loop, then the orderly shutdown.
  runtime.block_on(main_loop(server, listener, stop_rx));
  // A phone that hears the farewell dials again; handed to this Server now,
  // its new connection would keep the wait for idle going to the limit.
  if (service_link) service_link->decline_offers();
  // The limit decides by its own timer: a QUIC wait cut short by the limit
  // still completes, so the shutdown's own result cannot tell.
  auto [done, elapsed] = runtime.block_on(kernel::runtime::select(shutdown_gracefully(server, listener.endpoint()),
                                                                  kernel::runtime::sleep_for(kShutdownLimit)));
  (void)done;
  if (elapsed)
    kernel::log::warn(kTarget, "server: řízené ukončení nestihlo limit {}s, končím vynuceně", kShutdownLimit.count());
  // Clients see the end at once instead of waiting out their idle timeout.
  // The close runs later on the endpoint's strand, and a run time stopped
  // before it ran would drop it unsent: the wait for idle, queued behind it,
  // returns once the close packets are out (bounded, so the exit never hangs).
  // The Service forgets this Server at once, so it hands no phone to it.
  if (service_link) runtime.block_on(service_link->stop(kCloseLimit));
  listener.close();
  (void)runtime.block_on(kernel::runtime::with_timeout(listener.endpoint()->wait_idle(), kCloseLimit));
  std::error_code ec;
  fs::remove(server::control::access_path(shared->state_dir), ec);
  withdraw();
  return kernel::success();
}

}  // namespace tarvo
