// Test helper: a Server Listener and Client endpoints on loopback, with three
// identities made once per test suite (the Server, a Client and another Client).
#pragma once

#include "kernel/src/channel.hpp"
#include "kernel/tests/support/loop.hpp"
#include "kernel/tests/support/temp_dir.hpp"
#include "kernel/tests/support/udp_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>

namespace tarvo_test {

/// One datagram arriving on `s` within `limit`; nothing when none came.
inline boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive_one(
    boost::asio::ip::udp::socket& s, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::vector<std::uint8_t> buf(2048);
  boost::asio::ip::udp::endpoint from;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // As a tuple, a socket error is a value and ends the race at once. Thrown, it would not count as
  // a win for `||`, which would go on waiting for the timer.
  auto r = co_await (s.async_receive_from(boost::asio::buffer(buf), from,
                                          boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                     timer.async_wait(boost::asio::use_awaitable));
  if (r.index() != 0) co_return std::nullopt;
  auto [ec, n] = std::get<0>(r);
  if (ec) co_return std::nullopt;
  // An empty datagram gives an empty vector, which the caller can tell from nothing.
  buf.resize(n);
  co_return buf;
}

/// A Client's QUIC endpoint on a loopback socket of its own.
inline std::shared_ptr<kernel::quic::Endpoint> loopback_endpoint(const boost::asio::any_io_executor& ex) {
  // Port 0 lets the system pick a free port, so several endpoints can exist side by side.
  boost::asio::ip::udp::socket s(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto shared = kernel::socket::SocketWithOwnSend::make(std::move(s));
  auto e = kernel::quic::Endpoint::create(ex, *shared, std::nullopt);
  EXPECT_TRUE(e);
  return *e;
}

// Fixture for handshake tests: `listen` starts the Server side, `client_config` prepares a Client
// and `handshake` joins the two. The identities are static and shared by the suite's tests, while
// each test gets its own loop.
class ChannelRig : public ::testing::Test {
 protected:
  using Persistent = kernel::identity::Persistent;

  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Separate directories keep the three identities apart; in a shared one a later call could
    // load what an earlier one had stored.
    server_id_ = new Persistent(*Persistent::load_or_create(dir_->path() / "s", "server"));
    client_id_ = new Persistent(*Persistent::load_or_create(dir_->path() / "c", "client"));
    other_id_ = new Persistent(*Persistent::load_or_create(dir_->path() / "o", "client"));
  }
  static void TearDownTestSuite() {
    delete server_id_;
    delete client_id_;
    delete other_id_;
    delete dir_;
  }

  static boost::asio::ip::udp::endpoint loopback() {
    return {boost::asio::ip::make_address("127.0.0.1"), 0};
  }

  kernel::channel::Listener listen(kernel::channel::Pairings pairings,
                                   kernel::quic::TransportSettings t = kernel::relay::transport(),
                                   boost::asio::ip::udp::endpoint at = loopback()) {
    auto l = kernel::channel::Listener::start(loop_.executor(), at, *server_id_, pairings, t);
    // The message after `<<` is built only when the check fails, so `error()` is not called on a
    // good result.
    EXPECT_TRUE(l) << fmt::format("{:#}", l.error());
    return std::move(l).value();
  }

  std::shared_ptr<kernel::quic::Endpoint> client_endpoint() { return loopback_endpoint(loop_.executor()); }

  // `expected` is the fingerprint the Server should show; passing another one, or `other_id_` as
  // the identity, sets up a mismatch.
  kernel::quic::ClientConfig client_config(const Persistent& id, std::string expected) {
    auto c = kernel::channel::client_config(id, std::move(expected));
    EXPECT_TRUE(c) << fmt::format("{:#}", c.error());
    return *c;
  }
  /// The paired Client's configuration for this suite's Server.
  kernel::quic::ClientConfig client_config() {
    return client_config(*client_id_, server_id_->fingerprint());
  }

  /// One handshake: the Client's outcome and the Listener's.
  struct Outcome {
    kernel::Result<kernel::channel::Channel> client;
    kernel::Result<kernel::channel::Channel> server;
  };
  // Without `ep` the Client gets a fresh endpoint. With `via` it connects to that address, such as
  // a relay's, instead of the Listener's own.
  Outcome handshake(kernel::channel::Listener& listener, kernel::quic::ClientConfig config,
                    std::shared_ptr<kernel::quic::Endpoint> ep = nullptr,
                    std::optional<boost::asio::ip::udp::endpoint> via = std::nullopt) {
    using namespace boost::asio::experimental::awaitable_operators;
    using kernel::channel::Channel;
    if (!ep) ep = client_endpoint();
    // The Listener is asked for its address because the default port 0 is replaced by a real one
    // when it binds.
    auto address = via ? *via : *listener.address();
    return loop_.run([&]() -> boost::asio::awaitable<Outcome> {
      // `&&` waits for both sides, which must run together since each needs the other's packets.
      // Each reports failure as a value, so one side's refusal does not cancel the other and both
      // outcomes can be checked.
      auto [c, s] = co_await (
          kernel::channel::connect(ep, address, config, "server") &&
          [&]() -> boost::asio::awaitable<kernel::Result<Channel>> {
            auto n = co_await listener.next();
            // A Listener that has ended gives no result; an error takes its place so that `server`
            // is always filled.
            if (!n) co_return kernel::Error("konec");
            co_return std::move(*n);
          }());
      co_return Outcome{std::move(c), std::move(s)};
    }());
  }

  // Destroyed after the locals of a test body, so a Listener or Channel held there goes before the
  // loop it runs on.
  Loop loop_;
  static inline TempDir* dir_ = nullptr;
  static inline Persistent* server_id_ = nullptr;
  static inline Persistent* client_id_ = nullptr;
  static inline Persistent* other_id_ = nullptr;
};

}  // namespace tarvo_test
