// The two whole processes bench/quic_compare.sh times against the ngtcp2
// example programs: a Server that sends each stream the number of bytes it
// asks for, and a Client that starts, dials, downloads, checks and exits.
//
//   bench_quic_peer serve <dir> <port>    identities in <dir> (made when missing);
//                                         writes <dir>/ready once it listens
//   bench_quic_peer fetch <dir> <port> <bytes>
//   bench_quic_peer reset <dir> <port> <file>
//   bench_quic_peer relay <dir> <port> <server port>
//                                         one Client's datagrams to and from the
//                                         server, on the path that once stalled
//                                         a download (tests/support/udp_relay.hpp);
//                                         writes <dir>/ready once it listens
//
// A stream's kind picks what is sent back (bench/quinn_interop.sh uses the
// others against a peer on another stack); the 8 bytes after it are
//   Documents (3)     the number of bytes to send back; any unknown kind too
//   Control (1)       the application error code to close the channel with
//   Conversation (2)  the number of bytes, sent after dropping the reading half
//   Preview (4)       nothing: what arrives until the end is counted, and the
//                     count goes back on a stream the Server opens
// fetch prints its endpoint's datagram counts; reset waits, once connected,
// for a file that says the Server has restarted, and expects a stateless
// reset within a second.
//
// Not a Google Benchmark program: it measures nothing itself.
#include "kernel/src/channel.hpp"
#include "kernel/src/identity.hpp"
#include "kernel/src/runtime.hpp"
#include "kernel/src/socket.hpp"
#include "kernel/tests/support/udp_relay.hpp"

#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string_view>

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using kernel::identity::Persistent;
using Bytes = std::vector<std::uint8_t>;

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

asio::ip::udp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

std::uint64_t big_endian(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (auto byte : b) v = v << 8 | byte;
  return v;
}

/// Answers one stream as its kind asks.
awaitable<void> answer(kernel::channel::Channel channel, std::optional<kernel::messages::StreamKind> kind,
                       kernel::stream::Reader reader, kernel::stream::Writer writer) {
  using Kind = kernel::messages::StreamKind;
  Bytes ask;
  while (ask.size() < 8) {
    auto got = co_await reader.next_bytes();
    if (!got || !*got) co_return;
    ask.insert(ask.end(), (*got)->begin(), (*got)->end());
  }
  std::uint64_t value = big_endian(std::span(ask).first(8));
  if (kind == Kind::Control) {
    channel.connection()->close(value);
    co_return;
  }
  if (kind == Kind::Preview) {
    std::uint64_t counted = ask.size() - 8;
    for (;;) {
      auto got = co_await reader.next_bytes();
      if (!got) co_return;
      if (!*got) break;
      counted += (*got)->size();
    }
    auto back = co_await channel.open(Kind::Preview);
    if (!back) co_return;
    Bytes count;
    for (int i = 7; i >= 0; --i) count.push_back(std::uint8_t(counted >> (8 * i)));
    if (co_await back->writer.send_raw(count)) (void)co_await back->writer.finish();
    co_return;
  }
  if (kind == Kind::Conversation) {
    auto dropped = std::move(reader);  // its end stops the reading half
  }
  Bytes chunk(65536, 0x5a);
  for (std::uint64_t at = 0; at < value; at += chunk.size()) {
    auto n = std::min<std::uint64_t>(chunk.size(), value - at);
    if (!co_await writer.send_raw(std::span<const std::uint8_t>(chunk).first(std::size_t(n)))) co_return;
  }
  (void)co_await writer.finish();
}

awaitable<void> serve_channel(kernel::channel::Channel channel) {
  for (;;) {
    auto in = co_await channel.receive();
    if (!in) co_return;
    kernel::runtime::spawn(co_await asio::this_coro::executor,
                           answer(channel, in->kind, std::move(in->reader), std::move(in->writer)));
  }
}

int serve(const std::filesystem::path& dir, std::uint16_t port) {
  auto server = Persistent::load_or_create(dir / "s", "server");
  auto client = Persistent::load_or_create(dir / "c", "client");
  if (!server || !client) {
    std::fprintf(stderr, "identities in %s cannot be made\n", dir.c_str());
    return 1;
  }
  kernel::runtime::Runtime runtime;
  auto listener = kernel::channel::Listener::start(runtime.executor(), loopback(port), *server,
                                                   kernel::channel::Pairings({client->fingerprint()}));
  if (!listener) {
    std::fprintf(stderr, "%s\n", fmt::format("{:#}", listener.error()).c_str());
    return 1;
  }
  std::ofstream(dir / "ready") << port << "\n";
  runtime.block_on([](kernel::channel::Listener& l) -> awaitable<void> {
    for (;;) {
      auto next = co_await l.next();
      if (!next) co_return;
      if (*next) kernel::runtime::spawn(co_await asio::this_coro::executor, serve_channel(std::move(**next)));
    }
  }(*listener));
  return 0;
}

/// Asks for `total` bytes on a new stream and counts what arrives.
awaitable<kernel::Result<std::uint64_t>> download(kernel::channel::Channel& channel, std::uint64_t total) {
  auto duplex = co_await channel.connection()->open_stream();
  if (!duplex) co_return std::move(duplex).error();
  Bytes ask{0x03};
  for (int i = 7; i >= 0; --i) ask.push_back(std::uint8_t(total >> (8 * i)));
  if (auto w = co_await duplex->send->write(ask); !w) co_return std::move(w).error();
  Bytes buf(65536);
  std::uint64_t got = 0;
  for (;;) {
    auto n = co_await duplex->recv->read_some(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    got += *n;
  }
  co_return got;
}

using Body = std::function<awaitable<kernel::Result<void>>(kernel::channel::Channel&, kernel::quic::Endpoint&)>;

/// Dials the Server on `port` as the Client of the identities in `dir` and runs `body`.
int as_client(const std::filesystem::path& dir, std::uint16_t port, Body body) {
  auto server = Persistent::load_or_create(dir / "s", "server");
  auto client = Persistent::load_or_create(dir / "c", "client");
  if (!server || !client) {
    std::fprintf(stderr, "identities in %s cannot be read\n", dir.c_str());
    return 1;
  }
  kernel::runtime::Runtime runtime;
  auto done = runtime.block_on([](Persistent& client, std::string pin, std::uint16_t port,
                                  Body body) -> awaitable<kernel::Result<void>> {
    auto ex = co_await asio::this_coro::executor;
    auto socket = kernel::socket::SocketWithOwnSend::make(asio::ip::udp::socket(ex, loopback(0)));
    if (!socket) co_return std::move(socket).error();
    auto endpoint = kernel::quic::Endpoint::create(ex, *socket, std::nullopt);
    if (!endpoint) co_return std::move(endpoint).error();
    auto config = kernel::channel::client_config(client, std::move(pin));
    if (!config) co_return std::move(config).error();
    auto channel = co_await kernel::channel::connect(*endpoint, loopback(port), *config, "server");
    if (!channel) co_return std::move(channel).error();
    auto result = co_await body(*channel, **endpoint);
    channel->connection()->close();
    co_return result;
  }(*client, server->fingerprint(), port, std::move(body)));
  if (!done) {
    std::fprintf(stderr, "%s\n", fmt::format("{:#}", done.error()).c_str());
    return 1;
  }
  return 0;
}

int fetch(const std::filesystem::path& dir, std::uint16_t port, std::uint64_t total) {
  return as_client(dir, port, [total](kernel::channel::Channel& channel,
                                      kernel::quic::Endpoint& endpoint) -> awaitable<kernel::Result<void>> {
    auto got = co_await download(channel, total);
    if (!got) co_return std::move(got).error();
    if (*got != total)
      co_return kernel::Error(fmt::format("received {} of {} bytes", *got, total));
    auto stats = endpoint.stats();
    std::printf("datagrams received %llu sent %llu\n", (unsigned long long)stats.datagrams_received,
                (unsigned long long)stats.datagrams_sent);
    co_return kernel::success();
  });
}

/// Connected, waits for `trigger` to exist (the Server has restarted), then
/// expects the channel to end with a stateless reset within a second.
int reset(const std::filesystem::path& dir, std::uint16_t port, std::filesystem::path trigger) {
  return as_client(dir, port, [trigger](kernel::channel::Channel& channel,
                                        kernel::quic::Endpoint&) -> awaitable<kernel::Result<void>> {
    if (auto got = co_await download(channel, 1); !got) co_return std::move(got).error();
    std::puts("connected");
    std::fflush(stdout);
    for (int i = 0; !std::filesystem::exists(trigger); ++i) {
      if (i == 6000) co_return kernel::Error(fmt::format("{} never appeared", trigger.c_str()));
      co_await kernel::runtime::sleep_for(std::chrono::milliseconds(10));
    }
    auto start = std::chrono::steady_clock::now();
    // The next packet reaches the restarted Server, which knows no connection of ours.
    (void)co_await download(channel, 1);
    auto why = co_await kernel::runtime::with_timeout(channel.connection()->closed(), std::chrono::seconds(5));
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!why) co_return kernel::Error("the channel is still open after 5 s");
    if (why->message() != "protistrana spojení nezná (bezstavový reset)" || took > 1000)
      co_return kernel::Error(fmt::format("ended after {:.1f} ms with: {}", took, why->message()));
    std::printf("stateless reset after %.1f ms\n", took);
    co_return kernel::success();
  });
}

int relay(const std::filesystem::path& dir, std::uint16_t port, std::uint16_t server_port) {
  kernel::runtime::Runtime runtime;
  boost::system::error_code ec;
  asio::ip::udp::socket socket(runtime.executor());
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind(loopback(port), ec);
  if (ec) {
    std::fprintf(stderr, "relay port %u: %s\n", unsigned(port), ec.message().c_str());
    return 1;
  }
  tarvo_test::StallPath path;
  tarvo_test::UdpRelay relay{std::move(socket), loopback(server_port), {}, std::ref(path)};
  std::ofstream(dir / "ready") << port << "\n";
  runtime.block_on(relay.run());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> a(argv + 1, argv + argc);
  auto port = a.size() >= 3 ? number(a[2]) : std::nullopt;
  if (a.size() == 3 && a[0] == "serve" && port && *port < 65536) return serve(a[1], std::uint16_t(*port));
  auto bytes = a.size() == 4 ? number(a[3]) : std::nullopt;
  if (a.size() == 4 && a[0] == "fetch" && port && *port < 65536 && bytes)
    return fetch(a[1], std::uint16_t(*port), *bytes);
  if (a.size() == 4 && a[0] == "reset" && port && *port < 65536)
    return reset(a[1], std::uint16_t(*port), a[3]);
  auto server_port = a.size() == 4 ? number(a[3]) : std::nullopt;
  if (a.size() == 4 && a[0] == "relay" && port && *port < 65536 && server_port && *server_port < 65536)
    return relay(a[1], std::uint16_t(*port), std::uint16_t(*server_port));
  std::fprintf(stderr,
               "usage: %s serve <dir> <port>\n"
               "       %s fetch <dir> <port> <bytes>\n"
               "       %s reset <dir> <port> <file>\n"
               "       %s relay <dir> <port> <server port>\n",
               argv[0], argv[0], argv[0], argv[0]);
  return 2;
}
