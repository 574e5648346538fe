// Test helpers for Preview tunnels: a small web server on loopback, a local
// application that serves one connection as a test scripts it, a plain HTTP
// GET through a local address, and free loopback ports.
#pragma once

#include "kernel/src/socket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tarvo_test {

/// A loopback port of `type` (SOCK_DGRAM, SOCK_STREAM) that was free a moment ago.
inline std::uint16_t free_port(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}
/// A free loopback UDP port: a Server restarted in a test must come back on
/// the port its pairing code names.
inline std::uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }
/// A loopback TCP port nobody listens on.
inline std::uint16_t free_tcp_port() { return free_port(SOCK_STREAM); }

/// A web server on 127.0.0.1 that answers every request with one page.
class WebServer {
 public:
  static constexpr std::string_view kPage = "<h1>náhled</h1>";

  WebServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stopping_) return;
        std::string request;
        boost::asio::read_until(s, boost::asio::dynamic_buffer(request), "\r\n\r\n", ec);
        if (ec) continue;
        auto answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                  kPage.size(), kPage);
        boost::asio::write(s, boost::asio::buffer(answer), ec);
      }
    });
  }
  ~WebServer() {
    // A blocking accept does not see a close: wake it with a connection.
    stopping_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

/// A local application: accepts one connection on `address` and runs
/// `behaviour` on it with blocking calls, on a thread of its own.
class LocalApp {
 public:
  LocalApp(const char* address, std::function<void(boost::asio::ip::tcp::socket&)> behaviour)
      : acceptor_(io_, {boost::asio::ip::make_address(address), 0}) {
    thread_ = std::thread([this, behaviour = std::move(behaviour)] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s = acceptor_.accept(ec);
      if (!ec) behaviour(s);
    });
  }
  ~LocalApp() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes an accept nobody answered
    thread_.join();
  }
  LocalApp(const LocalApp&) = delete;
  LocalApp& operator=(const LocalApp&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

/// Everything the socket gives until its peer ends its sending side.
inline std::string read_all(boost::asio::ip::tcp::socket& s) {
  std::string out;
  boost::system::error_code ec;
  boost::asio::read(s, boost::asio::dynamic_buffer(out), ec);
  return out;
}

/// GET / at `address` ("127.0.0.1:<port>"): everything the server sent until
/// it closed; nothing when the address is not one or the exchange failed.
inline std::optional<std::string> get_page(const std::string& address) {
  auto at = kernel::socket::parse_address(address);
  if (!at) return std::nullopt;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({at->address(), at->port()}, ec);
  if (ec) return std::nullopt;
  boost::asio::write(s, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")), ec);
  if (ec) return std::nullopt;
  std::string got;
  boost::asio::read(s, boost::asio::dynamic_buffer(got), ec);
  if (ec != boost::asio::error::eof) return std::nullopt;
  return got;
}

}  // namespace tarvo_test
