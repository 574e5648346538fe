// Test helper: a stand-in Internet Gateway Device, as a home router offers it.
// An SSDP responder on 239.255.255.250:1900, an HTTP server for the device
// description and a SOAP server for the WAN connection actions, all on
// loopback. Only for a process inside its own network namespace
// (netns.hpp): it joins the multicast group on `lo`.
//
// It records the exact bytes of every search datagram and every HTTP request,
// and answers from a script that a test may change at any time. It runs on a
// thread of its own, independent of the code under test.
#pragma once

#include "kernel/src/ascii.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvo_test {

inline constexpr std::string_view kWanIpService = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr std::string_view kWanPppService = "urn:schemas-upnp-org:service:WANPPPConnection:1";

/// One reply of the stand-in's HTTP server.
struct GatewayReply {
  std::string bytes;       ///< sent as they are
  bool hold_open = false;  ///< keep the connection open afterwards instead of closing it

  /// A reply with `status` and an XML body.
  static GatewayReply xml(std::string body, int status = 200) {
    return {fmt::format("HTTP/1.1 {} {}\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
                        "CONTENT-LENGTH: {}\r\n\r\n{}",
                        status, status == 200 ? "OK" : "Internal Server Error", body.size(), body)};
  }
  /// A SOAP response of `action` holding `inner`.
  static GatewayReply response(std::string_view action, std::string_view service, std::string_view inner) {
    return xml(fmt::format(
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
        "<u:{0}Response xmlns:u=\"{1}\">{2}</u:{0}Response></s:Body></s:Envelope>\r\n",
        action, service, inner));
  }
  /// A UPnP error as a SOAP fault (status 500).
  static GatewayReply fault(std::string_view code, std::optional<std::string_view> description) {
    std::string desc = description ? fmt::format("<errorDescription>{}</errorDescription>", *description) : "";
    return xml(fmt::format(
                   "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                   "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
                   "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                   "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>{}</errorCode>{}"
                   "</UPnPError></detail></s:Fault></s:Body></s:Envelope>\r\n",
                   code, desc),
               500);
  }
};

/// What the stand-in answers. Defaults: a WANIPConnection router at
/// 127.0.0.1, control URL /ctl/IPConn, public address 203.0.113.9.
struct GatewayScript {
  /// Whether a search for this service type gets an answer.
  std::function<bool(std::string_view st)> answers = [](std::string_view) { return true; };
  /// The LOCATION header line's name as written.
  std::string location_name = "LOCATION";
  /// The LOCATION value for a search; empty: this stand-in's own description URL.
  std::function<std::string(std::string_view st)> location{};
  /// Service types the description lists, each with `control_url`.
  std::vector<std::string> services{std::string(kWanIpService)};
  std::string control_url = "/ctl/IPConn";
  /// The NewExternalIPAddress text; nothing: the element is left out.
  std::optional<std::string> external_address = "203.0.113.9";
  /// Replies used, in order, before the defaults: keyed by SOAP action, or
  /// "GET" for the description.
  std::map<std::string, std::deque<GatewayReply>> scripted{};
  /// Search answers wait until `release_answers`, so that another router answers first.
  bool hold_answers = false;
};

class StandInGateway {
 public:
  using Script = GatewayScript;

  explicit StandInGateway(Script script = Script())
      : script_(std::move(script)), ssdp_(io_), http_(io_) {
    namespace ip = boost::asio::ip;
    ssdp_.open(ip::udp::v4());
    ssdp_.set_option(ip::udp::socket::reuse_address(true));
    ssdp_.bind(ip::udp::endpoint(ip::address_v4::any(), 1900));
    ssdp_.set_option(ip::multicast::join_group(ip::make_address_v4("239.255.255.250"),
                                               ip::make_address_v4("127.0.0.1")));
    http_.open(ip::tcp::v4());
    http_.set_option(ip::tcp::acceptor::reuse_address(true));
    http_.bind(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
    http_.listen();
    port_ = http_.local_endpoint().port();
    boost::asio::co_spawn(io_, answer_searches(), boost::asio::detached);
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StandInGateway() {
    io_.stop();
    thread_.join();
  }
  StandInGateway(const StandInGateway&) = delete;
  StandInGateway& operator=(const StandInGateway&) = delete;

  /// The HTTP port (description and control).
  std::uint16_t port() const { return port_; }
  /// The description URL a default answer names.
  std::string description_url() const { return fmt::format("http://127.0.0.1:{}/rootDesc.xml", port_); }

  /// Changes the script under the stand-in's lock.
  void change(const std::function<void(Script&)>& edit) {
    std::lock_guard lock(m_);
    edit(script_);
  }
  /// Sends the answers held back so far and answers at once from now on.
  void release_answers() {
    std::vector<std::pair<boost::asio::ip::udp::endpoint, std::string>> held;
    {
      std::lock_guard lock(m_);
      script_.hold_answers = false;
      held.swap(held_answers_);
    }
    boost::asio::post(io_, [this, held = std::move(held)] {
      for (const auto& [to, answer] : held) {
        boost::system::error_code ignored;
        ssdp_.send_to(boost::asio::buffer(answer), to, 0, ignored);
      }
    });
  }
  /// Every search datagram received, byte for byte.
  std::vector<std::string> searches() const {
    std::lock_guard lock(m_);
    return searches_;
  }
  /// Every HTTP request received, byte for byte.
  std::vector<std::string> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  /// What each request asked for: "GET" or the SOAP action's name.
  std::vector<std::string> actions() const {
    std::lock_guard lock(m_);
    return actions_;
  }
  /// The last request for `action`, or empty.
  std::string last_request(std::string_view action) const {
    std::lock_guard lock(m_);
    for (std::size_t i = actions_.size(); i-- > 0;)
      if (actions_[i] == action) return requests_[i];
    return {};
  }
  /// Waits until `done(actions())` holds; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, limit, [&] { return done(actions_); });
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  static std::string header_value(std::string_view head, std::string_view name) {
    std::size_t at = 0;
    while (at < head.size()) {
      std::size_t end = head.find("\r\n", at);
      if (end == std::string_view::npos) end = head.size();
      std::string_view line = head.substr(at, end - at);
      at = end + 2;
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || !kernel::ascii::iequals(line.substr(0, colon), name))
        continue;
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    return {};
  }

  boost::asio::awaitable<void> answer_searches() {
    std::array<char, 4096> buffer;
    for (;;) {
      boost::asio::ip::udp::endpoint from;
      auto [ec, n] = co_await ssdp_.async_receive_from(boost::asio::buffer(buffer), from,
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      std::string datagram(buffer.data(), n);
      std::string st = header_value(datagram, "ST");
      std::string answer;
      {
        std::lock_guard lock(m_);
        searches_.push_back(datagram);
        changed_.notify_all();
        if (!script_.answers(st)) continue;
        std::string location = script_.location ? script_.location(st) : "";
        if (location.empty()) location = description_url();
        answer = fmt::format(
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {0}\r\n"
            "USN: uuid:00000000-0000-0000-0000-000000000001::{0}\r\nEXT:\r\nSERVER: stand-in/1.0 UPnP/1.1\r\n"
            "{1}: {2}\r\n\r\n",
            st, script_.location_name, location);
        if (script_.hold_answers) {
          held_answers_.emplace_back(from, std::move(answer));
          continue;
        }
      }
      co_await ssdp_.async_send_to(boost::asio::buffer(answer), from,
                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await http_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::make_shared<Socket>(std::move(socket))), boost::asio::detached);
    }
  }

  std::string description() const {
    std::string services;
    for (const auto& s : script_.services)
      services += fmt::format(
          "<service><serviceType>{}</serviceType><serviceId>urn:upnp-org:serviceId:WANConn1</serviceId>"
          "<controlURL>{}</controlURL><eventSubURL>/evt/IPConn</eventSubURL>"
          "<SCPDURL>/WANIPCn.xml</SCPDURL></service>",
          s, script_.control_url);
    return fmt::format(
        "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
        "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
        "</deviceType><friendlyName>stand-in router</friendlyName><deviceList><device><deviceType>"
        "urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device><deviceType>"
        "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>{}</serviceList>"
        "</device></deviceList></device></deviceList></device></root>\r\n",
        services);
  }

  /// The reply to a request for `action` (under the lock).
  GatewayReply reply_to(const std::string& action, std::string_view service) {
    auto& queue = script_.scripted[action];
    if (!queue.empty()) {
      GatewayReply r = std::move(queue.front());
      queue.pop_front();
      return r;
    }
    if (action == "GET") return GatewayReply::xml(description());
    if (action == "GetExternalIPAddress")
      return GatewayReply::response(
          action, service,
          script_.external_address
              ? fmt::format("<NewExternalIPAddress>{}</NewExternalIPAddress>", *script_.external_address)
              : "");
    return GatewayReply::response(action, service, "");
  }

  boost::asio::awaitable<void> serve(std::shared_ptr<Socket> socket) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    std::string data;
    auto [ec, head_end] =
        co_await boost::asio::async_read_until(*socket, boost::asio::dynamic_buffer(data), "\r\n\r\n",
                                               as_tuple(use_awaitable));
    if (ec) co_return;
    std::string head = data.substr(0, head_end);
    std::size_t length = 0;
    if (auto v = header_value(head, "CONTENT-LENGTH"); !v.empty()) length = std::stoul(v);
    if (data.size() < head_end + length) {
      std::size_t missing = head_end + length - data.size();
      auto [rec, n] = co_await boost::asio::async_read(*socket, boost::asio::dynamic_buffer(data),
                                                       boost::asio::transfer_exactly(missing),
                                                       as_tuple(use_awaitable));
      (void)n;
      if (rec) co_return;
    }
    std::string action = "GET";
    std::string service;
    if (head.starts_with("POST ")) {
      std::string soap_action = header_value(head, "SOAPACTION");
      std::size_t hash = soap_action.find('#');
      action = soap_action.substr(hash + 1);
      if (!action.empty() && action.back() == '"') action.pop_back();
      service = soap_action.substr(soap_action.empty() ? 0 : 1, hash == std::string::npos ? 0 : hash - 1);
    }
    GatewayReply reply;
    {
      std::lock_guard lock(m_);
      requests_.push_back(data);
      actions_.push_back(action);
      reply = reply_to(action, service);
      changed_.notify_all();
    }
    co_await boost::asio::async_write(*socket, boost::asio::buffer(reply.bytes), as_tuple(use_awaitable));
    if (reply.hold_open) {
      held_.push_back(socket);  // only this thread touches it
      co_return;
    }
    boost::system::error_code ignored;
    socket->shutdown(Socket::shutdown_both, ignored);
  }

  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  Script script_;
  std::vector<std::string> searches_;
  std::vector<std::string> requests_;
  std::vector<std::string> actions_;
  std::vector<std::pair<boost::asio::ip::udp::endpoint, std::string>> held_answers_;

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket ssdp_;
  boost::asio::ip::tcp::acceptor http_;
  std::uint16_t port_ = 0;
  std::vector<std::shared_ptr<Socket>> held_;
  std::thread thread_;
};

}  // namespace tarvo_test
