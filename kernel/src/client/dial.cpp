// Dialling: the race of direct and remembered addresses against the
// Service's path (punched or relayed), the route it settles on, and the
// addresses kept for the next dial. The Kernel's task decides when to dial.
#include "kernel/src/client/dial.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/messages/messages.hpp"
#include "kernel/src/relay.hpp"
#include "kernel/src/runtime.hpp"
#include "kernel/src/socket.hpp"
#include "kernel/src/client/storage.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <utility>
#include <variant>

namespace kernel::dial {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Connection = std::shared_ptr<quic::Connection>;

namespace {

constexpr std::string_view kTarget = "kernel::dial";
constexpr std::string_view kServerName = "server";
constexpr std::string_view kServiceReports = "Služba hlásí chybu";

/// How far an attempt's failure speaks for the Server.
enum class Weight {
  None,     ///< the address may belong to someone else (the Service, a stale candidate)
  Refusal,  ///< a refusal there is the Server's
  Any,      ///< the Server's own address: a refusal or a foreign certificate counts
};

/// One attempt's end.
struct Outcome {
  Path path;
  Address peer;
  Weight weight;
  Result<Connection> connection;
  std::shared_ptr<void> keep;
};
/// The Service path will report `count` more attempts.
struct Started {
  std::vector<std::pair<Path, Address>> attempts;  ///< as their outcomes will name them
};
/// The Server's candidates from `ConnectResult`.
struct Learned {
  std::vector<Address> addresses;
};
/// The Service path starts nothing more; with why, when it failed.
struct ServiceEnd {
  std::optional<Error> error;
};
/// The Service logged us in at the record's address: it is the Service's,
/// and what a handshake there met says nothing of the Server.
struct ServiceAnswered {};
/// The Service refused the request for now and is asked again.
struct Waiting {
  Error error;
};
using Note = std::variant<Outcome, Started, Learned, ServiceEnd, ServiceAnswered, Waiting>;

/// What the tasks of one dial share.
struct Race {
  Race(runtime::UnboundedSender<Note> tx, identity::Persistent identity, std::string fingerprint,
       std::shared_ptr<quic::Endpoint> endpoint)
      : tx(std::move(tx)), identity(std::move(identity)), fingerprint(std::move(fingerprint)),
        endpoint(std::move(endpoint)) {}
  std::atomic<bool> over{false};  ///< a channel won, or the dial gave up
  runtime::UnboundedSender<Note> tx;
  identity::Persistent identity;
  std::string fingerprint;
  std::shared_ptr<quic::Endpoint> endpoint;
};

/// A Service's error that may pass by itself (the Server not logged in yet),
/// not one about this Client's standing with the Service (quota, secret,
/// version).
bool asked_too_soon(const Error& e) {
  if (e.kind() != ErrorKind::ServiceReported) return false;
  using messages::ErrorCode;
  for (auto code : {ErrorCode::QuotaExhausted, ErrorCode::ServiceUnauthorized, ErrorCode::ServiceVersionMismatch})
    if (e.code() == static_cast<int>(code)) return false;
  return true;
}

bool is_loopback(const Address& a) { return a.address().is_loopback(); }

/// The whole chain down to its innermost cause, and never one that reads as
/// the Server's refusal: failures of attempts that do not speak for the
/// Server must not pass for one.
std::string plain(const Error& e) {
  if (e.kind() == ErrorKind::HandshakeRefused || e.kind() == ErrorKind::FingerprintMismatch)
    return "odpověděl někdo jiný než Server";
  return e.full();
}

bool speaks_for_server(const Error& e, Weight weight) {
  if (weight == Weight::None) return false;
  if (e.kind() == ErrorKind::HandshakeRefused) return true;
  return weight == Weight::Any && e.kind() == ErrorKind::FingerprintMismatch;
}

void close_quietly(Note& note) {
  if (auto* o = std::get_if<Outcome>(&note); o && o->connection) (*o->connection)->close();
}

asio::awaitable<void> attempt(std::shared_ptr<Race> race, Address to, Address shown, Path path,
                              Weight weight, std::shared_ptr<void> keep) {
  Result<Connection> connection = Error("certifikát Klienta nelze použít");
  auto config = channel::client_config(race->identity, race->fingerprint);
  if (config) {
    const std::string name(kServerName);
    connection = co_await race->endpoint->connect(to, std::move(*config), name);
  } else {
    connection = std::move(config).error();
  }
  if (connection && race->over.load()) {
    (*connection)->close();
    co_return;
  }
  if (!connection)
    log::debug(kTarget, "jádro: pokus o spojení na {} ({}) selhal: {:#}", socket::format_address(shown),
               name_of(path), connection.error());
  Note note(Outcome{path, shown, weight, std::move(connection), std::move(keep)});
  auto sent = race->tx.send(std::move(note));
  if (!sent.ok()) close_quietly(sent.value());
}

void start_attempt(const asio::any_io_executor& ex, const std::shared_ptr<Race>& race, Address to,
                   Address shown, Path path, Weight weight, std::shared_ptr<void> keep = {}) {
  runtime::spawn(ex, attempt(race, to, shown, path, weight, std::move(keep)));
}

Result<service::Identity> identity_of(std::string_view fingerprint) {
  auto raw = frame::from_hex(fingerprint);
  if (!raw) return Error::format("otisk {} není hexadecimální", fingerprint);
  return service::Identity::from_bytes(*raw);
}

/// What a relayed channel holds on to.
struct RelayKeep {
  std::shared_ptr<relay::RelayLink> link;
  std::shared_ptr<service::ServiceClient> login;
};

/// The next message of the login that `want` accepts, within `limit`: none on
/// time; an error when the login ends or the Service reports one.
template <typename Want>
asio::awaitable<Result<std::optional<service::Message>>> await_message(service::ServiceClient& login,
                                                                       std::chrono::milliseconds limit,
                                                                       Want want) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= runtime::Duration::zero()) co_return std::optional<service::Message>{};
    auto next = co_await runtime::with_timeout(login.next(), left);
    if (!next) co_return std::optional<service::Message>{};
    if (!*next) co_return Error("Služba spojení uzavřela");
    if (auto* e = (*next)->template get_if<service::Message::ServiceError>())
      co_return Error(ErrorKind::ServiceReported, fmt::format("{} ({}): {}", kServiceReports, e->code, e->description),
                      e->code);
    if (want(**next)) co_return std::optional<service::Message>(std::move(**next));
    log::debug(kTarget, "jádro: Služba poslala {}, čekám dál", (*next)->debug());
  }
}

/// The Service path: login, request, punched attempts, then the relay.
asio::awaitable<void> service_path(std::shared_ptr<Race> race, asio::any_io_executor ex,
                                   Target target, Paths paths, Options options) {
  auto end = [&](std::optional<Error> error) { (void)race->tx.send(Note(ServiceEnd{std::move(error)})); };
  auto service_address = socket::parse_address(target.address);
  if (!service_address) {
    end(std::move(service_address).error().context(fmt::format("adresa Služby {} není platná", target.address)));
    co_return;
  }
  auto server = identity_of(target.server_fingerprint);
  auto me = identity_of(race->identity.fingerprint());
  auto local = race->endpoint->local_address();
  if (!server || !me || !local) {
    end(Error("párování nemá platné otisky"));
    co_return;
  }
  const std::uint16_t port = local->port();
  auto mine = service::local_candidates(port);
  auto offered = mine;
  auto connected = co_await service::ServiceClient::connect(*service_address, target.service_fingerprint,
                                                            target.secret, *me, service::Role::Client,
                                                            std::move(offered), options.login);
  if (!connected) {
    end(std::move(connected).error().context("přihlášení ke Službě"));
    co_return;
  }
  auto login = std::make_shared<service::ServiceClient>(std::move(connected->client));
  const auto registered = connected->registered;

  // Our QUIC socket's public address, as the Service's relay port sees it.
  std::optional<Address> reflexive;
  if (registered.relay && paths != Paths::RelayOnly) {
    auto request = service::address_request(*me);
    if (auto sent = race->endpoint->socket()->send_own(*registered.relay, request); sent) {
      auto bound = co_await await_message(*login, options.bound_wait, [](const service::Message& m) {
        return m.get_if<service::Message::Bound>() != nullptr;
      });
      if (!bound) {
        end(std::move(bound).error());
        co_return;
      }
      if (*bound) reflexive = (*bound)->get_if<service::Message::Bound>()->address;
    }
  }
  if (reflexive) {
    if (std::none_of(mine.begin(), mine.end(), [&](const auto& c) { return c.address == *reflexive; }) &&
        mine.size() < service::kMaxCandidates)
      mine.push_back({service::CandidateKind::Reflexive, *reflexive});
  } else {
    mine = service::candidates_with_guess(port, registered.reflexive.address());
  }

  (void)race->tx.send(Note(ServiceAnswered{}));

  // A Server that is not logged in yet (restarting, or its computer just
  // woke) is asked for again while the dial lasts, so it is reached soon
  // after it registers instead of after the whole dial and a back-off.
  std::optional<service::Message> answer;
  for (;;) {
    {
      auto request = service::Message(service::Message::ConnectRequest{*server, mine});
      if (auto sent = login->send(std::move(request)); !sent) {
        end(std::move(sent).error().context("žádost o spojení"));
        co_return;
      }
    }
    auto got = co_await await_message(*login, options.result_wait, [](const service::Message& m) {
      return m.get_if<service::Message::ConnectResult>() != nullptr;
    });
    if (got && *got) {
      answer = std::move(**got);
      break;
    }
    if (got) {
      end(Error("Služba neodpověděla na žádost o spojení"));
      co_return;
    }
    if (!asked_too_soon(got.error())) {
      end(std::move(got).error());
      co_return;
    }
    log::debug(kTarget, "jádro: {:#}, ptám se znovu", got.error());
    (void)race->tx.send(Note(Waiting{got.error()}));
    co_await runtime::sleep_for(options.ask_again);
    if (race->over.load()) co_return;
  }
  const auto result = *answer->get_if<service::Message::ConnectResult>();
  {
    std::vector<Address> learned;
    for (const auto& c : result.candidates)
      if (socket::dialable(c.address) && !is_loopback(c.address)) learned.push_back(c.address);
    (void)race->tx.send(Note(Learned{std::move(learned)}));
  }

  if (paths != Paths::RelayOnly) {
    // Loopback candidates reach the Server only when it is on this computer,
    // which a Service on loopback says.
    const bool near = service_address->address().is_loopback();
    const auto family_v6 = local->address().is_v6();
    std::vector<Address> targets;
    for (const auto& c : result.candidates) {
      const auto& a = c.address;
      if (!socket::dialable(a) || (is_loopback(a) && !near) || a.address().is_v6() != family_v6) continue;
      // Dialled again when known already: its first Initial went out before
      // the Server punched toward us, and the next comes only after a back-off.
      if (std::find(targets.begin(), targets.end(), a) != targets.end()) continue;
      targets.push_back(a);
    }
    Started started;
    for (const auto& a : targets) started.attempts.emplace_back(Path::Punched, a);
    (void)race->tx.send(Note(std::move(started)));
    static constexpr std::uint8_t kPunch[1] = {0};
    for (const auto& a : targets) {
      // Opens our router toward the Server before the first Initial arrives.
      (void)race->endpoint->socket()->send_own(a, kPunch);
      start_attempt(ex, race, a, a, Path::Punched, Weight::Refusal);
    }
    if (!targets.empty()) co_await runtime::sleep_for(options.relay_after);
  }
  if (race->over.load()) {
    end(std::nullopt);
    co_return;
  }
  auto link = co_await relay::RelayLink::open(result.relay, result.allocation, std::nullopt,
                                                   relay::Follow::Route);
  if (!link) {
    end(std::move(link).error().context("relay"));
    co_return;
  }
  auto keep = std::make_shared<RelayKeep>(RelayKeep{*link, login});
  (void)race->tx.send(Note(Started{{{Path::Relayed, result.relay}}}));
  start_attempt(ex, race, (*link)->bridge(), result.relay, Path::Relayed, Weight::Refusal, keep);
  end(std::nullopt);
}

}  // namespace

std::string_view name_of(Path path) {
  switch (path) {
    case Path::Direct: return "přímo";
    case Path::Punched: return "průrazem";
    case Path::Relayed: return "přes relay";
  }
  return "?";
}

asio::awaitable<Result<Route>> dial(asio::any_io_executor executor, const identity::Persistent& identity,
                                    Target target, Paths paths, Options options) {
  auto record_address = socket::parse_address(target.address);
  const bool use_service = target.has_service() && paths != Paths::DirectOnly;
  if (paths == Paths::RelayOnly && !target.has_service())
    co_return Error("párování nenese Službu, přes relay nelze");
  if (!record_address && !use_service)
    co_return std::move(record_address).error().context(
        fmt::format("adresa Serveru {} je neplatná", target.address));

  const bool v6 = record_address && record_address->address().is_v6();
  asio::ip::udp::socket udp(executor);
  const auto local = v6 ? Address(asio::ip::udp::v6(), 0) : Address(asio::ip::udp::v4(), 0);
  boost::system::error_code ec;
  udp.open(local.protocol(), ec);
  if (!ec) udp.bind(local, ec);
  if (ec) co_return Error(ec.message()).context("místní soket pro QUIC");
  auto wrapped = socket::SocketWithOwnSend::make(std::move(udp));
  if (!wrapped) co_return std::move(wrapped).error();
  auto made = quic::Endpoint::create(executor, *wrapped, std::nullopt);
  if (!made) co_return std::move(made).error();
  const auto endpoint = *made;

  auto [tx, rx] = runtime::unbounded_channel<Note>();
  auto race = std::make_shared<Race>(std::move(tx), identity, target.server_fingerprint, endpoint);
  // Whatever way the dial ends (also cancelled), the attempts still running
  // close what they get, and a failed dial closes its endpoint.
  struct Over {
    std::shared_ptr<Race> race;
    runtime::Task service;
    bool won = false;
    ~Over() {
      race->over.store(true);
      service.abort();
      if (!won) race->endpoint->close();
    }
  } over{race, {}};

  std::vector<Address> dialled;
  // Attempts whose outcome has not come yet: named if the dial's time runs out.
  std::vector<std::pair<Path, Address>> running;
  if (paths != Paths::RelayOnly) {
    if (record_address) {
      dialled.push_back(*record_address);
      // With a Service the record's address is the Service's: what answers
      // there does not speak for the Server.
      start_attempt(executor, race, *record_address, *record_address, Path::Direct,
                    target.has_service() ? Weight::None : Weight::Any);
      running.emplace_back(Path::Direct, *record_address);
    }
    for (const auto& a : target.known) {
      if (!socket::dialable(a) || a.address().is_v6() != v6) continue;
      if (std::find(dialled.begin(), dialled.end(), a) != dialled.end()) continue;
      dialled.push_back(a);
      start_attempt(executor, race, a, a, Path::Direct, Weight::Refusal);
      running.emplace_back(Path::Direct, a);
    }
  }
  bool service_running = use_service;
  if (use_service) over.service = runtime::spawn(executor, service_path(race, executor, target, paths, options));

  std::vector<std::string> failures;
  std::vector<Address> learned;
  // What a handshake at the record's address met, while it may still turn
  // out to be the Service's.
  std::optional<std::string> at_record;
  bool record_is_service = false;
  std::optional<Error> service_waits;
  const auto until = std::chrono::steady_clock::now() + options.limit;
  // With a Service the record's address is the Service's own, and is named so.
  auto shown = [&](Path path, const Address& peer) {
    if (path == Path::Direct && record_address && peer == *record_address && target.has_service())
      return fmt::format("adresa Služby {}", socket::format_address(peer));
    return fmt::format("{} {}", name_of(path), socket::format_address(peer));
  };
  while (!running.empty() || service_running) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= runtime::Duration::zero()) {
      const auto limit_s = options.limit.count() / 1000;
      for (const auto& [path, peer] : running)
        if (!(record_is_service && path == Path::Direct && record_address && peer == *record_address))
          failures.push_back(fmt::format("{}: ustavení spojení nedoběhlo do {} s", shown(path, peer), limit_s));
      failures.push_back(fmt::format("do {} s se nic nespojilo", limit_s));
      if (service_running && service_waits) failures.push_back(fmt::format("Služba: {}", plain(*service_waits)));
      break;
    }
    auto next = co_await runtime::with_timeout(rx.recv(), left);
    if (!next || !*next) continue;
    auto& note = **next;
    if (auto* o = std::get_if<Outcome>(&note)) {
      if (auto it = std::find(running.begin(), running.end(), std::pair{o->path, o->peer}); it != running.end())
        running.erase(it);
      if (o->connection) {
        over.won = true;
        race->over.store(true);
        for (auto queued = rx.try_recv(); queued; queued = rx.try_recv()) close_quietly(*queued);
        Route route{channel::Channel(std::move(*o->connection)), endpoint, o->path, o->peer,
                    std::move(learned), std::move(o->keep)};
        log::debug(kTarget, "jádro: spojení se Serverem {} na {}", name_of(route.path),
                   socket::format_address(route.peer));
        co_return route;
      }
      if (speaks_for_server(o->connection.error(), o->weight)) co_return std::move(o->connection).error();
      auto text = fmt::format("{}: {}", shown(o->path, o->peer), plain(o->connection.error()));
      if (o->path == Path::Direct && record_address && o->peer == *record_address && target.has_service()) {
        if (!record_is_service) at_record = std::move(text);
      } else {
        failures.push_back(std::move(text));
      }
    } else if (auto* s = std::get_if<Started>(&note)) {
      running.insert(running.end(), s->attempts.begin(), s->attempts.end());
    } else if (auto* l = std::get_if<Learned>(&note)) {
      learned = std::move(l->addresses);
    } else if (std::get_if<ServiceAnswered>(&note)) {
      record_is_service = true;
      at_record.reset();
    } else if (auto* w = std::get_if<Waiting>(&note)) {
      service_waits = std::move(w->error);
    } else if (auto* e = std::get_if<ServiceEnd>(&note)) {
      service_running = false;
      if (e->error) {
        log::debug(kTarget, "jádro: cesta přes Službu selhala: {:#}", *e->error);
        failures.push_back(fmt::format("Služba: {}", plain(*e->error)));
      }
    }
  }
  if (at_record) failures.insert(failures.begin(), std::move(*at_record));
  std::string reasons;
  for (const auto& f : failures) reasons += (reasons.empty() ? "" : "; ") + f;
  co_return Error(reasons.empty() ? std::string("žádná cesta") : reasons).context("Server je nedostupný");
}

asio::awaitable<void> settle(const Route& route, std::chrono::milliseconds limit) {
  if (route.path != Path::Relayed || !route.keep) co_return;
  const auto& keep = *std::static_pointer_cast<RelayKeep>(route.keep);
  co_await keep.link->drain(limit);
}

std::vector<Address> load_known(const fs::path& file) {
  std::vector<Address> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line) && out.size() < service::kMaxCandidates)
    if (auto a = socket::parse_address(line)) out.push_back(*a);
  return out;
}

Result<void> save_known(const fs::path& file, const std::vector<Address>& addresses) {
  std::string text;
  for (const auto& a : addresses) text += socket::format_address(a) + "\n";
  return storage::write_private(file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<Address> remembered(const Route& route, const std::vector<Address>& old) {
  std::vector<Address> out;
  auto add = [&](const Address& a) {
    if (out.size() < service::kMaxCandidates && std::find(out.begin(), out.end(), a) == out.end())
      out.push_back(a);
  };
  if (route.path != Path::Relayed) add(route.peer);
  for (const auto& a : route.learned) add(a);
  for (const auto& a : old) add(a);
  return out;
}

}  // namespace kernel::dial
