// Test helper: a stranger flooding a Server with Initials. Each Initial is the
// real first datagram of its own connection attempt (a fresh ClientHello under
// its own connection id), captured from our Client engine without a Server,
// then sent from many loopback addresses and ports at a steady rate by a
// thread that never answers anything; it counts what it sends and what comes
// back, to measure amplification.
#pragma once

#include "kernel/src/quic/quic.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarvo_test {

namespace initial_flood_detail {

/// A non-blocking UDP socket bound to 127.0.0.`host` on any port; -1 on failure.
inline int loopback_socket(int host) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(0x7f000000u | static_cast<std::uint32_t>(host));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline sockaddr_in to_sockaddr(const boost::asio::ip::udp::endpoint& e) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(e.port());
  out.sin_addr.s_addr = htonl(e.address().to_v4().to_uint());
  return out;
}

}  // namespace initial_flood_detail

/// `count` distinct first Initials of `config`'s Client. `ex` must be run by
/// other threads; waits at most 20 s. Throws when too few came.
inline std::vector<std::vector<std::uint8_t>> capture_initials(
    const boost::asio::any_io_executor& ex, const kernel::quic::ClientConfig& config, std::size_t count) {
  using namespace initial_flood_detail;
  int sink = loopback_socket(1);
  if (sink < 0) throw std::runtime_error("no capture socket");
  sockaddr_in sink_at{};
  socklen_t len = sizeof sink_at;
  ::getsockname(sink, reinterpret_cast<sockaddr*>(&sink_at), &len);
  boost::asio::ip::udp::endpoint target(boost::asio::ip::address_v4(ntohl(sink_at.sin_addr.s_addr)),
                                        ntohs(sink_at.sin_port));
  boost::asio::ip::udp::socket s(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto shared = kernel::socket::SocketWithOwnSend::make(std::move(s));
  auto endpoint = kernel::quic::Endpoint::create(ex, *shared, std::nullopt);
  if (!endpoint) throw std::runtime_error("no client endpoint");
  auto ep = *endpoint;
  // A few at a time, so the capture socket's buffer never overflows.
  std::set<std::vector<std::uint8_t>> seen;
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> buf(2048);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t started = 0;
  while (out.size() < count && std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < 32 && started < 2 * count; ++i, ++started)
      boost::asio::co_spawn(ex, [ep, target, config]() -> boost::asio::awaitable<void> {
        (void)co_await ep->connect(target, config, "server");
      }, boost::asio::detached);
    // Until this batch's first Initials are in (retransmissions keep coming).
    pollfd p{sink, POLLIN, 0};
    auto batch_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (out.size() < std::min(count, started) && std::chrono::steady_clock::now() < batch_end &&
           ::poll(&p, 1, 100) == 1) {
      auto n = ::recv(sink, buf.data(), buf.size(), 0);
      if (n < 7 || !(buf[0] & 0x80)) continue;
      // Retransmissions repeat a connection id: one Initial per id.
      std::vector<std::uint8_t> dcid(buf.begin() + 6, buf.begin() + 6 + buf[5]);
      if (seen.insert(dcid).second) out.emplace_back(buf.begin(), buf.begin() + n);
    }
  }
  ep->close();
  ::close(sink);
  if (out.size() < count)
    throw std::runtime_error("too few Initials captured: " + std::to_string(out.size()) + " of " + std::to_string(count) + ", " + std::to_string(started) + " attempts");
  return out;
}

/// Sends Initials at `per_second` to `target` from ports on 127.0.0.1 to
/// 127.0.0.`hosts`, round robin, until stopped or out of Initials; reads and
/// counts every answer.
class InitialFlood {
 public:
  InitialFlood(boost::asio::ip::udp::endpoint target, std::vector<std::vector<std::uint8_t>> initials,
               int per_second, int hosts = 8, int ports_per_host = 8)
      : initials_(std::move(initials)) {
    for (int h = 1; h <= hosts; ++h)
      for (int p = 0; p < ports_per_host; ++p)
        if (int fd = initial_flood_detail::loopback_socket(h); fd >= 0) sockets_.push_back(fd);
    if (sockets_.empty()) throw std::runtime_error("no flood sockets");
    thread_ = std::thread([this, target, per_second] { run(target, per_second); });
  }
  ~InitialFlood() {
    stop();
    for (int fd : sockets_) ::close(fd);
  }
  InitialFlood(const InitialFlood&) = delete;
  InitialFlood& operator=(const InitialFlood&) = delete;

  /// Stops sending, goes on counting answers for `linger` (late
  /// retransmissions count too), then stops.
  void stop(std::chrono::milliseconds linger = std::chrono::milliseconds(0)) {
    sending_ = false;
    if (thread_.joinable()) std::this_thread::sleep_for(linger);
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t sent() const { return sent_; }
  std::uint64_t bytes_sent() const { return bytes_sent_; }
  std::uint64_t bytes_received() const { return bytes_received_; }
  std::uint64_t datagrams_received() const { return datagrams_received_; }
  std::size_t sources() const { return sockets_.size(); }

 private:
  void run(boost::asio::ip::udp::endpoint target, int per_second) {
    auto to = initial_flood_detail::to_sockaddr(target);
    auto step = std::chrono::nanoseconds(1'000'000'000 / per_second);
    auto next = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> buf(2048);
    std::size_t i = 0;
    while (!stopping_) {
      if (sending_ && i < initials_.size() && std::chrono::steady_clock::now() >= next) {
        auto& initial = initials_[i];
        int fd = sockets_[i % sockets_.size()];
        if (::sendto(fd, initial.data(), initial.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) == static_cast<ssize_t>(initial.size())) {
          ++sent_;
          bytes_sent_ += initial.size();
        }
        ++i;
        next += step;
      }
      // Answers, for the count; nothing is ever sent back.
      for (int fd : sockets_)
        for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
          bytes_received_ += static_cast<std::uint64_t>(n);
          ++datagrams_received_;
        }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  std::vector<std::vector<std::uint8_t>> initials_;
  std::vector<int> sockets_;
  std::thread thread_;
  std::atomic<bool> sending_{true}, stopping_{false};
  std::atomic<std::uint64_t> sent_{0}, bytes_sent_{0}, bytes_received_{0}, datagrams_received_{0};
};

}  // namespace tarvo_test
