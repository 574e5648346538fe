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
  t.idle_timeout = std::chrono::seconds(60);
  t.keep_alive = std::chrono::seconds(15);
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

awaitable<void> bridge_to_relay(std::shared_ptr<udp::socket> bridge,
                                std::shared_ptr<udp::socket> relay, AllocationId allocation,
                                Peer peer) {
  // The prefix sits in front once; each datagram is received straight behind it.
  std::array<std::uint8_t, kPrefix + kDatagram> out{};
  std::copy(allocation.begin(), allocation.end(), out.begin());
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await bridge->async_receive_from(
        asio::buffer(out.data() + kPrefix, kDatagram), from, kTuple);
    if (ec) co_return;
    *peer = from;
    auto [send_ec, sent] = co_await relay->async_send(asio::buffer(out.data(), kPrefix + n), kTuple);
    if (send_ec) co_return;
  }
}

awaitable<void> relay_to_bridge(std::shared_ptr<udp::socket> bridge,
                                std::shared_ptr<udp::socket> relay, Peer peer) {
  std::array<std::uint8_t, kPrefix + kDatagram> in{};
  for (;;) {
    auto [ec, n] = co_await relay->async_receive(asio::buffer(in), kTuple);
    if (ec) co_return;
    // The prefix is dropped unread; a datagram without payload carries nothing.
    if (n <= kPrefix || !*peer) continue;
    auto [send_ec, sent] = co_await bridge->async_send_to(
        asio::buffer(in.data() + kPrefix, n - kPrefix), **peer, kTuple);
    if (send_ec) co_return;
  }
}

}  // namespace

awaitable<void> run_loop(std::optional<udp::endpoint> local_peer,
                         std::shared_ptr<udp::socket> bridge, std::shared_ptr<udp::socket> relay,
                         AllocationId allocation) {
  using namespace asio::experimental::awaitable_operators;
  auto peer = std::make_shared<std::optional<udp::endpoint>>(local_peer);
  co_await (bridge_to_relay(bridge, relay, allocation, peer) &&
            relay_to_bridge(bridge, relay, peer));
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
    Address relay, AllocationId allocation, std::optional<Address> local_target) {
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
  auto splice = runtime::spawn(ex, run_loop(local_target, bridge, relay_socket, allocation));
  auto link = std::make_shared<RelayLink>(bridge_address, std::move(splice));
  link->bridge_socket_ = bridge;
  co_return link;
}

}  // namespace kernel::relay
