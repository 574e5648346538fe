#include "kernel/src/relay.hpp"

#include "kernel/src/socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace kernel::relay {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;

quic::TransportSettings transport() {
  quic::TransportSettings t;
  // Set here even where they match the defaults: the splice puts an 8-byte
  // prefix in front of each datagram, so the Server's must stay small
  // whatever the defaults become.
  t.packet_size = 1200;
  t.path_mtu_discovery = false;
  return t;
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
/// Room for one datagram of the endpoint; it sends at most 1200 bytes.
constexpr std::size_t kDatagram = 2048;
constexpr std::size_t kPrefix = 8;

// Both directions run on the splice task's strand, so the local peer they
// share needs no lock of its own.
using Peer = std::shared_ptr<std::optional<udp::endpoint>>;

/// The relay side of one splice. A following link opens its relay socket
/// again (same object, so both directions keep it) when the route to the
/// relay leaves from another local address than the socket is bound to, or
/// a send fails: a phone that changed networks keeps its relayed channel.
struct RelaySide {
  std::shared_ptr<udp::socket> socket;
  udp::endpoint relay;
  bool follow = false;
  std::uint64_t generation = 0;  ///< grows with every reopening
  int running = 2;               ///< forwarding directions not yet ended

  /// The local address a fresh socket toward the relay would use now.
  std::optional<asio::ip::address> route_source() const {
    boost::system::error_code ec;
    udp::socket probe(socket->get_executor());
    probe.open(relay.protocol(), ec);
    if (!ec) probe.connect(relay, ec);
    if (ec) return std::nullopt;
    auto local = probe.local_endpoint(ec);
    if (ec) return std::nullopt;
    return local.address();
  }
  bool moved() const {
    auto now = route_source();
    if (!now) return false;  // no route at all: nothing better to bind to
    boost::system::error_code ec;
    auto bound = socket->local_endpoint(ec);
    return ec || bound.address() != *now;
  }
  bool reopen() {
    boost::system::error_code ec;
    socket->close(ec);
    socket->open(relay.protocol(), ec);
    if (!ec) socket->bind(udp::endpoint(relay.protocol(), 0), ec);
    if (!ec) socket->connect(relay, ec);
    ++generation;
    return !ec;
  }
};
using Side = std::shared_ptr<RelaySide>;
constexpr auto kFollowEvery = std::chrono::milliseconds(500);

awaitable<void> bridge_to_relay(std::shared_ptr<udp::socket> bridge, Side side,
                                AllocationId allocation, Peer peer) {
  // The prefix sits in front once; each datagram is received straight behind it.
  std::array<std::uint8_t, kPrefix + kDatagram> out{};
  std::copy(allocation.begin(), allocation.end(), out.begin());
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await bridge->async_receive_from(
        asio::buffer(out.data() + kPrefix, kDatagram), from, kTuple);
    if (ec) break;
    *peer = from;
    const auto generation = side->generation;
    auto [send_ec, sent] = co_await side->socket->async_send(asio::buffer(out.data(), kPrefix + n), kTuple);
    if (!send_ec || !side->follow) {
      if (send_ec) break;
      continue;
    }
    // Lost with a socket reopened meanwhile, or the reason to reopen it.
    if (side->generation == generation && !side->reopen()) break;
  }
  --side->running;
}

awaitable<void> relay_to_bridge(std::shared_ptr<udp::socket> bridge, Side side, Peer peer) {
  std::array<std::uint8_t, kPrefix + kDatagram> in{};
  for (;;) {
    const auto generation = side->generation;
    auto [ec, n] = co_await side->socket->async_receive(asio::buffer(in), kTuple);
    // A reopened socket ends the receive it had: the next one is on the new.
    if (ec && side->follow && side->generation != generation && side->socket->is_open()) continue;
    if (ec) break;
    // The prefix is dropped unread; a datagram without payload carries nothing.
    if (n <= kPrefix || !*peer) continue;
    auto [send_ec, sent] = co_await bridge->async_send_to(
        asio::buffer(in.data() + kPrefix, n - kPrefix), **peer, kTuple);
    if (send_ec) break;
  }
  --side->running;
}

awaitable<void> follow_route(Side side) {
  while (side->follow && side->running > 0) {
    co_await runtime::sleep_for(kFollowEvery);
    if (side->running > 0 && side->moved()) (void)side->reopen();
  }
}

awaitable<void> splice_loop(std::optional<udp::endpoint> local_peer, std::shared_ptr<udp::socket> bridge,
                       Side side, AllocationId allocation) {
  using namespace asio::experimental::awaitable_operators;
  auto peer = std::make_shared<std::optional<udp::endpoint>>(local_peer);
  co_await (bridge_to_relay(bridge, side, allocation, peer) && relay_to_bridge(bridge, side, peer) &&
            follow_route(side));
}

}  // namespace

awaitable<void> run_loop(std::optional<udp::endpoint> local_peer,
                         std::shared_ptr<udp::socket> bridge, std::shared_ptr<udp::socket> relay,
                         AllocationId allocation) {
  boost::system::error_code ec;
  auto side = std::make_shared<RelaySide>(RelaySide{relay, relay->remote_endpoint(ec)});
  co_await splice_loop(local_peer, std::move(bridge), std::move(side), allocation);
}

RelayLink::~RelayLink() { splice_.abort(); }

awaitable<void> RelayLink::drain(runtime::Duration limit) const {
  if (!bridge_socket_) co_return;
  const auto until = std::chrono::steady_clock::now() + limit;
  constexpr auto kStep = std::chrono::milliseconds(2);
  // Once nothing waits in the bridge, the datagram taken last is sent within
  // the same step of the forwarding task; one more step covers it.
  for (bool last = false; std::chrono::steady_clock::now() < until && !splice_.finished();) {
    boost::system::error_code ec;
    const bool empty = bridge_socket_->available(ec) == 0 || ec;
    if (empty && last) co_return;
    last = empty;
    co_await runtime::sleep_for(kStep);
  }
}

awaitable<Result<std::shared_ptr<RelayLink>>> RelayLink::open(
    Address relay, AllocationId allocation, std::optional<Address> local_target, Follow follow) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;

  auto bridge = std::make_shared<udp::socket>(ex);
  bridge->open(udp::v4(), ec);
  if (!ec) bridge->bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) co_return Error(ec.message()).context("soket přemostění pro QUIC");
  auto bridge_address = bridge->local_endpoint(ec);
  if (ec) co_return Error(ec.message());

  auto relay_socket = std::make_shared<udp::socket>(ex);
  relay_socket->open(relay.protocol(), ec);
  if (!ec) relay_socket->bind(udp::endpoint(relay.protocol(), 0), ec);
  if (ec) co_return Error(ec.message()).context("soket přemostění ke Službě");
  relay_socket->connect(relay, ec);
  if (ec)
    co_return Error(ec.message())
        .context(fmt::format("připojení na relay {}", socket::format_address(relay)));

  if (local_target) {
    // The relay learns the link's address from its first datagram; a lost
    // one is not retried.
    std::array<std::uint8_t, kPrefix + 1> first{};
    std::copy(allocation.begin(), allocation.end(), first.begin());
    (void)co_await relay_socket->async_send(asio::buffer(first), kTuple);
  }
  auto side = std::make_shared<RelaySide>(RelaySide{relay_socket, relay, follow == Follow::Route});
  auto task = runtime::spawn(ex, splice_loop(local_target, bridge, std::move(side), allocation));
  auto link = std::make_shared<RelayLink>(bridge_address, std::move(task));
  link->bridge_socket_ = bridge;
  co_return link;
}

}  // namespace kernel::relay
