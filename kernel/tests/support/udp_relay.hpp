// Test helper: a relay of plain UDP between one Client and a Server, which
// sees every datagram as it was sent and may pass, drop or hold it; and the
// lossy path that once stalled a download for good. Needs no test framework,
// so the benchmark peers use it too.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace tarvo_test {

/// What a relay does with one datagram.
struct Verdict {
  enum Kind { Pass, Drop, Hold } kind = Pass;
  /// For Hold: when the held datagrams go on, all at once.
  std::chrono::steady_clock::time_point until{};
};

/// Forwards datagrams between one Client and the Server through a plain
/// socket. `pass` sees each one (whether the Server sent it, its size) and
/// says whether it goes on; `decide`, when set instead, may also hold it.
/// Held datagrams of one direction go on in order once their time is up,
/// and a datagram of that direction that comes meanwhile waits behind them.
/// Runs on a strand of its own; `stopping` is set there.
struct UdpRelay {
  using Clock = std::chrono::steady_clock;
  using Pass = std::function<bool(bool from_server, std::size_t size)>;
  using Decide = std::function<Verdict(bool from_server, std::size_t size, Clock::time_point now)>;

  UdpRelay(boost::asio::ip::udp::socket s, boost::asio::ip::udp::endpoint to, Pass p = {}, Decide d = {})
      : socket(std::move(s)), server(to), pass(std::move(p)), decide(std::move(d)) {}

  boost::asio::ip::udp::socket socket;
  boost::asio::ip::udp::endpoint server;
  Pass pass;
  Decide decide;
  bool stopping = false;

  boost::asio::awaitable<void> run() {
    std::vector<std::uint8_t> buf(65536);
    boost::asio::ip::udp::endpoint from;
    while (!stopping) {
      auto [ec, n] = co_await socket.async_receive_from(boost::asio::buffer(buf), from,
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      const bool from_server = from == server;
      if (!from_server) client_ = from;
      Verdict v;
      if (decide) v = decide(from_server, n, Clock::now());
      else if (pass && !pass(from_server, n)) v.kind = Verdict::Drop;
      if (v.kind == Verdict::Drop) continue;
      auto& held = held_[from_server];
      if (v.kind == Verdict::Hold || !held.empty()) {
        held.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (v.kind == Verdict::Hold && !releasing_[from_server]) {
          releasing_[from_server] = true;
          boost::asio::co_spawn(co_await boost::asio::this_coro::executor, release(from_server, v.until),
                                boost::asio::detached);
        }
        continue;
      }
      co_await socket.async_send_to(boost::asio::buffer(buf.data(), n), from_server ? client_ : server,
                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

 private:
  boost::asio::ip::udp::endpoint client_;
  std::deque<std::vector<std::uint8_t>> held_[2];
  bool releasing_[2] = {false, false};

  boost::asio::awaitable<void> release(bool from_server, Clock::time_point at) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    releasing_[from_server] = false;
    auto held = std::move(held_[from_server]);
    held_[from_server].clear();
    if (stopping) co_return;
    // Back to back, as a queue that was stuck lets go.
    boost::system::error_code ec;
    for (auto& d : held) (void)socket.send_to(boost::asio::buffer(d), from_server ? client_ : server, 0, ec);
  }
};

/// The path on which a download once stalled for good: of the Client's
/// datagrams 30 % are lost while the Server's first 2 to 10 MB pass; at
/// 16 MB the Server's datagrams are held for 100 ms and then let go at
/// once, and the Client's are all lost for the 300 ms after that. The
/// losses come from a fixed seed, so every run meets the same pattern.
class StallPath {
 public:
  using Clock = std::chrono::steady_clock;

  Verdict operator()(bool from_server, std::size_t size, Clock::time_point now) {
    if (from_server) {
      relayed_ += size;
      if (!held_ && relayed_ >= kHoldAt) {
        held_ = true;
        hold_end_ = now + kHold;
      }
      if (held_ && now < hold_end_) return {Verdict::Hold, hold_end_};
      return {};
    }
    if (relayed_ >= kLossFrom && relayed_ < kLossTo && loss_(random_) < 30) return {Verdict::Drop};
    if (held_ && now >= hold_end_ && now < hold_end_ + kSilence) return {Verdict::Drop};
    return {};
  }

  /// Bytes the Server has sent through the path so far.
  std::uint64_t relayed() const { return relayed_; }

 private:
  static constexpr std::uint64_t kLossFrom = 2'000'000;
  static constexpr std::uint64_t kLossTo = 10'000'000;
  static constexpr std::uint64_t kHoldAt = 16'000'000;
  static constexpr auto kHold = std::chrono::milliseconds(100);
  static constexpr auto kSilence = std::chrono::milliseconds(300);

  std::minstd_rand random_{20261218};
  std::uniform_int_distribution<int> loss_{0, 99};
  std::uint64_t relayed_ = 0;
  bool held_ = false;
  Clock::time_point hold_end_{};
};

}  // namespace tarvo_test
