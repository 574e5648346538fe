/*
 * Keeps the Server logged in to the Service and acts on what the Service sends. `start` tests the
 * settings and spawns `link_task`, which runs `single_login` again and again; a login connects,
 * publishes its sender and login time, then handles messages until it ends with an error. An offer
 * is answered with candidates, then come the punching attempts and a relay link. Task and owner
 * share `Link::State`, where `stopped` and `login` under one mutex settle the race between a stop
 * and a login still connecting. Other code sends through `SenderSlot`, copying the sender out
 * before using it.
 */
#include "server/src/service.hpp"

#include "kernel/src/channel.hpp"
#include "kernel/src/frame.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/relay.hpp"
#include "server/src/upnp.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace server::service {

/// What the link task and the link's owner share.
struct Link::State {
  // Guards the three fields below. The sender slot has a mutex of its own and the rest are
  // atomics, so a status query or a notification does not wait for `stop` or a login.
  std::mutex mutex;
  kernel::runtime::Task task;                    ///< under `mutex`
  // Weak, so this state does not prolong the endpoint's life; `stop` gets null from it when no
  // login is left to close.
  std::weak_ptr<kernel::quic::Endpoint> login;  ///< under `mutex`
  bool stopped = false;                          ///< under `mutex`
  SenderSlot sender;
  /// Unix seconds of the running login's Registered; 0 while none holds the link.
  std::atomic<std::uint64_t> logged_in{0};
  /// Logins that reached `Registered`.
  std::atomic<std::uint64_t> registrations{0};
  /// Set once the Server stops: offers are no longer answered.
  std::atomic<bool> declining{false};
};

namespace {

namespace asio = boost::asio;
using kernel::Error;
using kernel::Result;
using kernel::service::Address;
using kernel::service::Candidate;
using kernel::service::CandidateKind;
using kernel::service::Identity;
using kernel::service::Message;
constexpr std::string_view kTarget = "server::service";
/// Relay links kept per login; a fifth pushes out the oldest.
constexpr std::size_t kMaxRelayLinks = 4;

// Tests length and digits itself, so that the error names the cause: "abc" reports 3 digits, "0g"
// reports 'g'. How many bytes come out is left to the caller to judge.
Result<kernel::frame::Bytes> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return Error::format("lichý počet číslic ({})", text.size());
  // The cast to unsigned char is required: `isxdigit` is undefined for a negative `char`, which a
  // byte above 127 may be.
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return Error::format("znak '{}' není hexadecimální číslice", c);
  // Dereferenced without a test, which relies on both checks above.
  return *kernel::frame::from_hex(text);
}

// Compares the address alone, not the kind, so an address already listed keeps its first kind.
// What is added here is marked Reflexive, the router mapping's address included.
void add_unless_present(std::vector<Candidate>& list, const Address& address) {
  bool present = std::any_of(list.begin(), list.end(),
                             [&](const Candidate& c) { return c.address == address; });
  if (!present) list.push_back({CandidateKind::Reflexive, address});
}

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Has no exit of its own: it runs until its task is aborted. The parameters are taken by value
// because `single_login` works with references into this coroutine's frame.
asio::awaitable<void> link_task(std::shared_ptr<Link::State> link, Settings settings, Identity identity) {
  std::uint64_t failures = 0;  ///< logins in a row that ended before `Registered`
  for (;;) {
    // A changed count after the login shows that it reached `Registered`. After five failures, a
    // login that registers and then drops sets `failures` to 1 and is warned; one that never
    // registered makes it 6, which goes to the debug log.
    const auto before = link->registrations.load();
    auto error = co_await single_login(*link, settings, identity);
    failures = link->registrations.load() != before ? 1 : failures + 1;
    // A Service that stays away is reported ever more rarely, not every pause.
    if (failures == 1)
      kernel::log::warn(kTarget, "service: {:#}", error);
    else if (warned_failure(failures))
      kernel::log::warn(kTarget, "service: {:#} (už {} pokusů po sobě; další hlášení řidčeji)", error, failures);
    else
      kernel::log::debug(kTarget, "service: {:#}", error);
    co_await kernel::runtime::sleep_for(settings.pause);
  }
}

/// The hole-punching attempts' peer check: the attempts only open the NAT
/// path, so whatever answers is never trusted or used.
class UnusedPeer final : public kernel::quic::CertificateCheck {
 public:
  // Refuses without looking at the certificate; the attempt's packets have done their work by the
  // time one arrives.
  Result<void> check(std::span<const std::uint8_t>) const override {
    return Error("pokus o průraz se nepoužívá");
  }
  std::string debug() const override { return "UnusedPeer"; }
};

// Attempts under way in the whole process, across links and offers. `punch_nat` adds one before it
// spawns, `punch_one` takes it off.
std::atomic<int> punches{0};

asio::awaitable<void> punch_one(std::shared_ptr<kernel::quic::Endpoint> endpoint, Address to,
                                kernel::quic::ClientConfig config) {
  // Gives the place back on whichever way the coroutine ends, so a failed attempt does not use up
  // the limit for good.
  struct Release {
    ~Release() { punches.fetch_sub(1); }
  } release;
  auto connection = co_await endpoint->connect(to, std::move(config), "prurazu");
  if (connection) (*connection)->close();
}

}  // namespace

Link::Link() : state_(std::make_shared<State>()) {}

Link::~Link() {
  // An owner that never stopped the link still ends its task; the login's
  // endpoint goes with the task's frame.
  std::lock_guard lock(state_->mutex);
  state_->task.abort();
}

SenderSlot& Link::sender() const { return state_->sender; }

// Loads the value once, so the test for 0 and the returned time concern the same login.
std::optional<std::uint64_t> Link::logged_in_since() const {
  auto since = state_->logged_in.load();
  if (since == 0) return std::nullopt;
  return since;
}

void Link::decline_offers() { state_->declining = true; }

// Ends the link in a fixed order: take the task and the endpoint under the lock, abort, empty the
// slot, close, then wait. A second call finds neither task nor endpoint left to take.
asio::awaitable<void> Link::stop(kernel::runtime::Duration limit) {
  std::shared_ptr<kernel::quic::Endpoint> login;
  kernel::runtime::Task task;
  {
    std::lock_guard lock(state_->mutex);
    // Set in the same locked section that reads `login`. A login that has published its endpoint
    // is thus found here, and one still connecting finds the flag when it takes the lock, so
    // neither slips through.
    state_->stopped = true;
    task = std::exchange(state_->task, {});
    login = state_->login.lock();
    state_->login.reset();
  }
  task.abort();
  state_->sender.clear();
  if (login) {
    login->close();
    (void)co_await kernel::runtime::with_timeout(login->wait_idle(), limit);
  }
  // The task's frame holds the login's endpoint: once it has unwound, nothing
  // of this link waits on the run time any more.
  (void)co_await kernel::runtime::with_timeout(task.join(), limit);
}

// The Server's fingerprint must be hex and then 32 bytes long: "zz" fails the first test, "ab"
// decodes to one byte and fails the second. No task is started when a test fails.
Result<std::shared_ptr<Link>> start(asio::any_io_executor executor, Settings settings) {
  auto raw = TARVO_TRY(decode_hex(settings.server_fingerprint).context("otisk Serveru není hex"));
  auto identity = TARVO_TRY(Identity::from_bytes(raw).context("otisk Serveru nemá 32 bajtů"));
  if (settings.service_fingerprint.empty())
    return Error(
        "chybí otisk Služby — bez něj by se Server připojil k čemukoliv, co se za Službu vydává");
  auto link = std::make_shared<Link>();
  // The task gets the shared state, not the `Link`. Holding the `Link` would keep it alive from
  // its own task, and its destructor could not run to end that task.
  auto task = kernel::runtime::spawn(executor, link_task(link->state_, std::move(settings), identity));
  std::lock_guard lock(link->state_->mutex);
  link->state_->task = std::move(task);
  return link;
}

asio::awaitable<Error> single_login(Link::State& link, const Settings& settings, const Identity& identity) {
  auto service = kernel::socket::parse_address(settings.service_address);
  if (!service)
    co_return std::move(service).error().context(
        fmt::format("adresa Služby {} není platná", settings.service_address));
  auto connected = co_await kernel::service::ServiceClient::connect(
      *service, settings.service_fingerprint, settings.secret, identity,
      kernel::service::Role::Server, kernel::service::local_candidates(settings.data_port),
      settings.connect);
  if (!connected) co_return std::move(connected).error();
  auto& client = connected->client;
  const auto registered = connected->registered;
  {
    std::lock_guard lock(link.mutex);
    // A stop that came during the connect has already emptied the slot.
    if (link.stopped) co_return Error("propojení se Službou je zastavené");
    link.login = client.endpoint();
  }
  kernel::log::info(kTarget, "služba: přihlášen, vidí mě jako {} (platí pro signalizaci)",
                    kernel::socket::format_address(registered.reflexive));
  // The slot keeps this sender after the login has ended, until a later login replaces it or
  // `stop` clears it.
  link.sender.replace(client.sender());
  // At least 1, because 0 means that no login holds the link.
  link.logged_in.store(std::max<std::uint64_t>(unix_now(), 1));
  link.registrations.fetch_add(1);
  // Cleared by whatever ends this login, so a status never shows a dead link.
  struct LoggedOut {
    std::atomic<std::uint64_t>& since;
    ~LoggedOut() { since.store(0); }
  } logged_out{link.logged_in};

  // Asks the Service for the data port's public address. The request leaves through the QUIC
  // socket so that it shows that port's address, and the answer comes back as `Bound`. A failure
  // here is only logged, since `collect_candidates` then falls back on its guess.
  if (!registered.relay) {
    kernel::log::debug(kTarget, "service: neohlásila relay port, veřejná adresa zůstane odhadem");
  } else if (!settings.socket) {
    kernel::log::debug(kTarget, "service: žádost o veřejnou adresu neodešla: {}", "bez soketu");
  } else {
    auto request = kernel::service::address_request(identity);
    if (auto sent = settings.socket->send_own(*registered.relay, request); !sent)
      kernel::log::debug(kTarget, "service: žádost o veřejnou adresu neodešla: {}",
                         sent.error().message());
  }

  std::optional<Address> public_address;
  // Relayed traffic is handed to the Server's own QUIC port over loopback.
  const Address local_target(asio::ip::address_v4::loopback(), settings.data_port);
  // Declared after the client: the links stop before the client goes.
  std::deque<std::shared_ptr<kernel::relay::RelayLink>> links;
  for (;;) {
    // Messages are handled one after another; the next is not read while a relay link is being
    // opened.
    auto message = co_await client.next();
    if (!message) co_return Error("Služba spojení uzavřela");
    if (const auto* offer = message->get_if<Message::ConnectOffer>()) {
      if (link.declining) {
        kernel::log::info(kTarget, "služba: nabídka spojení od {} bez odpovědi, Server končí",
                          offer->client.short_form());
        continue;
      }
      kernel::log::info(kTarget, "služba: nabídka spojení od {}, přidělení {}",
                        offer->client.short_form(), kernel::frame::to_hex(offer->allocation));
      auto candidates = collect_candidates(settings, registered.reflexive, public_address);
      if (auto sent = client.send(Message::ConnectAnswer{std::move(candidates)}); !sent)
        co_return std::move(sent).error();
      // Comes after the answer was sent, so the Client has the candidates before the slower steps
      // start.
      if (settings.endpoint) {
        auto ex = co_await asio::this_coro::executor;
        punch_nat(ex, settings.endpoint, offer->candidates);
      }
      // From here to the end of the block `link` is the relay link and hides the parameter of that
      // name. A failed opening costs this offer alone; the login goes on.
      auto link = co_await kernel::relay::RelayLink::open(offer->relay, offer->allocation, local_target);
      if (!link) {
        kernel::log::warn(kTarget, "service: přemostění na Relay selhalo: {:#}", link.error());
        continue;
      }
      links.push_back(std::move(*link));
      if (links.size() > kMaxRelayLinks) links.pop_front();
    } else if (const auto* bound = message->get_if<Message::Bound>()) {
      kernel::log::info(kTarget, "service: veřejná adresa datového portu je {}",
                        kernel::socket::format_address(bound->address));
      public_address = bound->address;
    } else if (const auto* quota = message->get_if<Message::QuotaStatus>()) {
      // The remainder is divided down to whole units of 1048576 bytes: 5000000 bytes are logged as
      // 4.
      if (quota->exhausted)
        kernel::log::warn(kTarget, "service: denní kvóta vyčerpána, Relay nefunguje");
      else
        kernel::log::debug(kTarget, "service: zbývá {} MB", quota->remaining_b / 1048576);
    } else if (const auto* error = message->get_if<Message::ServiceError>()) {
      co_return Error::format("Služba hlásí chybu ({}): {}", error->code, error->description);
    } else {
      kernel::log::debug(kTarget, "service: {} sem nepatří", message->debug());
    }
  }
}

// `failures & (failures - 1)` is 0 just for powers of two: 8 & 7 is 0, 6 & 5 is 4. The warned
// counts are thus 1, 2, 4, 8, 16, 32 and 64, then 128, 192 and so on.
bool warned_failure(std::uint64_t failures) {
  if (failures <= kWarnedEvery) return (failures & (failures - 1)) == 0;
  return failures % kWarnedEvery == 0;
}

std::vector<Candidate> collect_candidates(const Settings& settings, const Address& reflexive,
                                          const std::optional<Address>& public_address) {
  auto list = kernel::service::local_candidates(settings.data_port);
  if (settings.mapping)
    if (auto mapped = settings.mapping->address()) add_unless_present(list, *mapped);
  add_unless_present(list, public_address ? *public_address
                                          : Address(reflexive.address(), settings.data_port));
  // Cuts from the end, so the order in which candidates were added decides which ones stay.
  if (list.size() > kernel::service::kMaxCandidates) list.resize(kernel::service::kMaxCandidates);
  return list;
}

bool punch_target(const Address& address) {
  return !address.address().is_loopback() && kernel::socket::dialable(address);
}

// One TLS configuration serves all attempts of the call. If it cannot be made, the call gives up
// quietly.
void punch_nat(const asio::any_io_executor& executor,
               const std::shared_ptr<kernel::quic::Endpoint>& endpoint,
               const std::vector<Candidate>& candidates) {
  auto tls = kernel::quic::TlsConfig::create(kernel::quic::Role::Client);
  if (!tls) return;
  (*tls)->set_check(std::make_shared<UnusedPeer>());
  (*tls)->set_alpn({std::string(kernel::channel::kAlpn)});
  const kernel::quic::ClientConfig config{*tls, kernel::relay::transport()};
  for (const auto& candidate : candidates) {
    if (!punch_target(candidate.address)) continue;
    // Offers come from outside: their attempts together stay bounded.
    if (punches.fetch_add(1) >= kMaxPunches) {
      // The place is taken before the test, so two threads cannot both get the last one. With 32
      // running, `fetch_add` returns 32 and the place is handed back.
      punches.fetch_sub(1);
      continue;
    }
    kernel::runtime::spawn(executor, punch_one(endpoint, candidate.address, config));
  }
}

void SenderSlot::replace(Outgoing tx) {
  std::optional<Outgoing> old;  // dropped after the lock is released
  std::lock_guard lock(mutex);
  old = std::exchange(sender, std::move(tx));
}

// The caller sends on its copy after the lock is gone, so a slow user does not hold up a login or
// a stop.
std::optional<Outgoing> SenderSlot::copy() {
  std::lock_guard lock(mutex);
  return sender;
}

// `old` is declared before the lock, hence destroyed after it: the sender's destructor runs with
// the mutex free.
void SenderSlot::clear() {
  std::optional<Outgoing> old;
  std::lock_guard lock(mutex);
  old = std::exchange(sender, std::nullopt);
}

bool can_notify(const Link* link) {
  if (!link) return false;
  std::lock_guard lock(link->sender().mutex);
  return link->sender().sender.has_value();
}

// A null link and an empty slot end in the same warning.
void notify(const Link* link, std::string_view token, std::uint32_t platform,
            kernel::service::NotificationKind kind) {
  std::optional<Outgoing> tx;
  if (link) tx = link->sender().copy();
  if (!tx) {
    kernel::log::warn(kTarget,
                      "upozornění: není kudy — Služba není nakonfigurovaná nebo se ještě nepřihlásil");
    return;
  }
  kernel::service::Message::Notify message{
      std::string(token),
      platform == 2 ? kernel::service::Platform::Android : kernel::service::Platform::Ios, kind};
  // Fails when the copied sender belongs to a login that has ended; the request is dropped, not
  // kept for the next login.
  if (!tx->send(kernel::service::Message{std::move(message)}).ok()) {
    kernel::log::warn(kTarget, "notifications: signalizace ke Službě neběží, žádost zahozena");
    return;
  }
  kernel::log::info(kTarget, "notifications: žádost předána Službě");
}

}  // namespace server::service
