// The Server side: the loopback listener with its access file, one
// connection's token and command lines, and running each command on the
// Server core. The records and their JSON are protocol.cpp's.
#include "server/src/control/control.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/src/line_reader.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/messages/messages.hpp"
#include "kernel/src/platform.hpp"
#include "kernel/src/utf8.hpp"
#include "server/src/session/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

namespace server::control {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using asio::ip::udp;
using kernel::Error;
using kernel::Result;

// ---------------------------------------------------------------------------
// Lines on a TCP connection.

namespace {

constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kTokenLineLimit = 4096;
constexpr auto kTokenLineTime = std::chrono::seconds(10);
constexpr std::size_t kCommandLineLimit = 1 << 20;
constexpr std::size_t kDrainLimit = 64 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr auto kAcceptPause = std::chrono::milliseconds(200);
/// Control connections served at once. A subcommand holds one for a moment;
/// the bound keeps a flood of local connections from taking the descriptors
/// that QUIC, the store and the agent host need.
constexpr std::size_t kMaxConnections = 64;

constexpr std::string_view kLog = "server::control";

using LineReader = kernel::line_reader::LineReader<tcp::socket>;
using LineStatus = kernel::line_reader::Status;

asio::awaitable<Result<void>> write_all(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return Error(ec.message());
  co_return kernel::success();
}

/// Closes a connection whose peer may still be sending: the sending side is
/// shut first and what arrives is read away (bounded), so the peer sees an
/// orderly end instead of a reset.
asio::awaitable<void> close_gently(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = [](tcp::socket& s) -> asio::awaitable<void> {
    std::size_t total = 0;
    char chunk[kReadChunk];
    while (total < kDrainLimit) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      total += n;
      if (ec) break;
    }
  };
  co_await kernel::runtime::with_timeout(drain(socket), kDrainTime);
  socket.close(ignored);
}

std::string token_text() {
  auto bytes = session::Server::new_token();
  return kernel::frame::to_hex(bytes);
}

bool blank(std::string_view line) { return kernel::utf8::trim(line).empty(); }

/// Accept errors that say nothing about the listener itself: a connection
/// that went away before it was taken, or a shortage that passes.
enum class AcceptError { Retry, Pause, Fatal };
AcceptError classify(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted ||
      ec == asio::error::interrupted || ec == errc::protocol_error)
    return AcceptError::Retry;
  if (ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
      ec == asio::error::no_buffer_space || ec == asio::error::no_memory)
    return AcceptError::Pause;
  return AcceptError::Fatal;
}

/// The places of the connections being served. When every place is taken,
/// a new connection displaces the oldest one still waiting for its token
/// line, since only a holder of the token is worth a place; when every one
/// holds the token, accepting waits until one ends.
class Places {
 public:
  /// A place for the next connection: its number, or nothing when all are
  /// taken; `victim` is then the oldest one waiting for its token, if any,
  /// which no longer counts as waiting.
  std::optional<std::uint64_t> take(std::optional<kernel::runtime::Task>& victim) {
    std::lock_guard lock(m_);
    if (live_ < kMaxConnections) {
      ++live_;
      waiting_.emplace(next_, std::nullopt);
      return next_++;
    }
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (!it->second) continue;  // not started yet, so not the oldest one
      victim = std::move(it->second);
      waiting_.erase(it);
      break;
    }
    return std::nullopt;
  }
  /// The task serving connection `number`, so that it can be displaced.
  void started(std::uint64_t number, kernel::runtime::Task task) {
    std::lock_guard lock(m_);
    if (auto it = waiting_.find(number); it != waiting_.end()) it->second = std::move(task);
  }
  /// Connection `number` presented the token: it keeps its place.
  void trusted(std::uint64_t number) {
    std::lock_guard lock(m_);
    waiting_.erase(number);
  }
  /// Connection `number` has ended and closed its socket.
  void release(std::uint64_t number) {
    std::lock_guard lock(m_);
    waiting_.erase(number);
    --live_;
  }

 private:
  std::mutex m_;
  std::size_t live_ = 0;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::optional<kernel::runtime::Task>> waiting_;  ///< by age, oldest first
};

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<session::Server> server,
                                      std::string token, udp::endpoint quic_address, StopSender stop,
                                      std::shared_ptr<Places> places, std::uint64_t number) {
  // Released however the task ends, displaced ones included, once the socket is closed.
  struct Release {
    Places& places;
    std::uint64_t number;
    ~Release() { places.release(number); }
  } release{*places, number};
  auto r = co_await serve(std::move(socket), std::move(server), std::move(token), quic_address, std::move(stop),
                          [&] { places->trusted(number); });
  if (!r) kernel::log::debug(kLog, "control: {:#}", r.error());
}

asio::awaitable<void> accept_task(tcp::acceptor acceptor, std::string token, fs::path access_file,
                                  std::shared_ptr<session::Server> server, udp::endpoint quic_address,
                                  StopSender stop) {
  auto places = std::make_shared<Places>();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      std::optional<std::uint64_t> number;
      for (;;) {
        std::optional<kernel::runtime::Task> victim;
        number = places->take(victim);
        if (number) break;
        if (!victim) {
          co_await kernel::runtime::sleep_for(kAcceptPause);
          continue;
        }
        kernel::log::debug(kLog, "control: všech {} míst obsazeno, zavírám nejstarší spojení bez tokenu",
                           kMaxConnections);
        victim->abort();
        co_await victim->join();
      }
      auto task = kernel::runtime::spawn(
          server->executor, connection_task(std::move(socket), server, token, quic_address, stop, places, *number));
      places->started(*number, std::move(task));
      continue;
    }
    auto kind = classify(ec);
    if (kind == AcceptError::Retry) continue;
    if (kind == AcceptError::Pause) {
      // Out of descriptors or memory: give the running connections time to
      // end instead of giving the interface up.
      co_await kernel::runtime::sleep_for(kAcceptPause);
      continue;
    }
    break;
  }
  std::error_code ignored;
  fs::remove(access_file, ignored);
  // Returning drops the listener, the token, the Server handle and this stop sender.
}

}  // namespace

// ---------------------------------------------------------------------------
// The Server side.

asio::awaitable<Result<void>> start(fs::path state_dir, std::shared_ptr<session::Server> server, StopSender stop,
                                    udp::endpoint quic_address) {
  tcp::acceptor acceptor(server->executor);
  boost::system::error_code ec;
  tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  if (acceptor.open(loopback.protocol(), ec); !ec) acceptor.bind(loopback, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Error(ec.message()).context("naslouchání řídicího rozhraní");
  auto local = acceptor.local_endpoint(ec);
  if (ec) co_return Error(ec.message());
  std::uint16_t port = local.port();
  std::string token = token_text();
  auto path = access_path(state_dir);
  std::string json = to_json(Access{port, token});
  auto written = kernel::platform::replace_owner_only(
      path, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
  if (!written) co_return std::move(written).context(fmt::format("zápis {}", path.string()));
  kernel::log::info(kLog, "control: naslouchám na 127.0.0.1:{}", port);
  kernel::runtime::spawn(server->executor, accept_task(std::move(acceptor), std::move(token), std::move(path),
                                                       server, quic_address, std::move(stop)));
  co_return kernel::success();
}

asio::awaitable<Result<void>> serve(tcp::socket socket, std::shared_ptr<session::Server> server, std::string token,
                                    udp::endpoint quic_address, StopSender stop, std::function<void()> on_token) {
  LineReader reader(socket);
  std::string line;
  auto first = co_await kernel::runtime::with_timeout(reader.next(line, kTokenLineLimit), kTokenLineTime);
  if (!first) {
    socket.close();
    co_return Error("řádek s tokenem nepřišel do 10 s");
  }
  if (!*first) co_return std::move(*first).error();
  if (**first == LineStatus::Closed) co_return kernel::success();
  auto presented = kernel::utf8::trim(line);
  bool valid = **first == LineStatus::Line &&
               session::tokens_equal({reinterpret_cast<const std::uint8_t*>(presented.data()), presented.size()},
                                     {reinterpret_cast<const std::uint8_t*>(token.data()), token.size()});
  if (!valid) {
    kernel::log::warn(kLog, "control: odmítnut pokus s neplatným tokenem");
    co_await close_gently(socket);
    co_return kernel::success();
  }
  if (on_token) on_token();
  for (;;) {
    auto next = co_await reader.next(line, kCommandLineLimit);
    if (!next) co_return std::move(next).error();
    auto status = *next;
    if (status == LineStatus::Closed) co_return kernel::success();
    if (status == LineStatus::TooLong) {
      co_await close_gently(socket);
      co_return Error("příkaz je delší než 1 MiB");
    }
    if (!kernel::utf8::valid(line)) co_return Error("řádek není platné UTF-8");
    if (blank(line)) continue;
    auto command = parse_command(line);
    // (No co_await inside a conditional expression or next to temporaries:
    // g++ 12 destroys such temporaries twice.)
    Response answer;
    if (command) answer = co_await run(server, quic_address, *command);
    else answer = response::Error{"nesrozumitelný příkaz: " + command.error().full()};
    std::string out = to_json(answer);
    out += '\n';
    auto written = co_await write_all(socket, out);
    // The answer goes out before the stop is asked for, so the subcommand
    // gets it even when the process ends at once; a peer gone before it
    // still stops the Server. A stop already pending makes a second one
    // unnecessary: never wait for room.
    if (command && std::holds_alternative<command::Stop>(*command)) (void)stop.try_send(StopRequest{});
    if (!written) co_return written;
  }
}

namespace {

asio::awaitable<response::Status> status_of(std::shared_ptr<session::Server> server) {
  auto status = co_await server->status();
  response::Status s;
  s.working_dir = kernel::utf8::lossy(server->settings->working_dir.string());
  s.server_fingerprint = server->identity.fingerprint();
  s.uptime_s = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(status.uptime).count());
  s.agent_state = std::string(kernel::messages::name_of(status.agent_state));
  s.unavailable_reason = std::move(status.unavailable_reason);
  if (const auto& current = status.session)
    s.session = SessionState{current->name, current->fingerprint,
                             std::string(kernel::messages::name_of(current->link_kind)), current->since_unix};
  s.service = server->settings->service_address;
  s.service_since_unix = status.service_since_unix;
  s.conversations = status.conversations;
  s.mirror_hash = kernel::frame::to_hex(status.mirror_hash);
  s.free_space_b = status.free_space;
  co_return s;
}

asio::awaitable<Response> pairing(std::shared_ptr<session::Server> server, std::uint64_t validity_s,
                                  udp::endpoint quic_address) {
  auto issued = co_await build_code(std::move(server), validity_s, quic_address);
  Response answer = issued ? Response(response::Pairing{issued->code, issued->qr, issued->expires_in_s})
                           : Response(response::Error{issued.error().full()});
  co_return answer;
}

asio::awaitable<Response> revoke(std::shared_ptr<session::Server> server, std::string hash) {
  auto removed = co_await server->revoke_client(hash);
  Response answer;
  if (!removed) answer = response::Error{removed.error().full()};
  else if (!*removed) answer = response::Error{"takový Klient mezi autorizovanými není"};
  else answer = response::Done{fmt::format("Klient {} odvolán", session::short_fingerprint(hash))};
  co_return answer;
}

asio::awaitable<Response> clients_of(std::shared_ptr<session::Server> server) {
  auto clients = co_await server->clients();
  Response answer = response::Clients{std::move(clients)};
  co_return answer;
}

}  // namespace

asio::awaitable<Response> run(std::shared_ptr<session::Server> server, udp::endpoint quic_address, Command command) {
  if (std::holds_alternative<command::Status>(command)) co_return co_await status_of(std::move(server));
  if (const auto* pair = std::get_if<command::Pair>(&command))
    co_return co_await pairing(std::move(server), pair->validity_s, quic_address);
  if (std::holds_alternative<command::PairingCancel>(command)) {
    // Still a success: afterwards no code is valid either way.
    if (co_await server->cancel_pairing()) co_return response::Done{"párovací kód zneplatněn"};
    co_return response::Done{"žádný párovací kód neplatí, není co zneplatnit"};
  }
  if (std::holds_alternative<command::Clients>(command)) co_return co_await clients_of(std::move(server));
  if (const auto* r = std::get_if<command::Revoke>(&command)) co_return co_await revoke(std::move(server), r->hash);
  co_return response::Done{"Server se ukončuje"};
}

}  // namespace server::control
