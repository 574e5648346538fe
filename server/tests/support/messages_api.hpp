// Test helper: a scripted Messages API on 127.0.0.1 for the real Claude Code.
// It answers POST /v1/messages with server-sent events as the public API
// streams them (message_start, content blocks with their deltas,
// message_delta, message_stop), chosen by a script from the request, and
// records every request it got with the time it sent its first byte back.
// Any other path gets an empty JSON object. One thread per connection; each
// answer closes its connection.
#pragma once

#include "kernel/src/ascii.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo_test {

/// One answer of the model: text, a tool use (the turn's stop reason then is
/// "tool_use"), or text followed by a tool use, sent after `delay`.
struct ModelReply {
  std::string text{};
  std::string tool{};            ///< tool name; empty for a text answer
  nlohmann::json tool_input{};   ///< the tool's input
  std::chrono::milliseconds delay{0};

  static ModelReply say(std::string t) { return ModelReply{std::move(t)}; }
  static ModelReply use(std::string name, nlohmann::json input) {
    return ModelReply{{}, std::move(name), std::move(input)};
  }
};

/// A request as it came, and when its answer's first byte left (zero until then).
struct ApiRequest {
  std::string path;
  nlohmann::json body;
  std::chrono::steady_clock::time_point received;
  std::chrono::steady_clock::time_point first_byte;
};

/// What a request asks: the text of its last user message without Claude
/// Code's reminders, and whether that message carries tool results.
struct Asked {
  std::string text;
  bool tool_result = false;
  bool image = false;
  bool notification = false;  ///< Claude Code's note that a background task ended
};

inline Asked asked(const nlohmann::json& body) {
  Asked a;
  if (!body.contains("messages") || !body["messages"].is_array()) return a;
  for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it) {
    if ((*it).value("role", "") != "user") continue;
    const auto& content = (*it)["content"];
    if (content.is_string()) {
      a.text = content.get<std::string>();
      return a;
    }
    for (const auto& block : content) {
      auto type = block.value("type", "");
      if (type == "tool_result") a.tool_result = true;
      if (type == "image") a.image = true;
      if (type == "text") {
        auto t = block.value("text", "");
        if (t.find("[SYSTEM NOTIFICATION") != std::string::npos) a.notification = true;
        if (!t.starts_with("<system-reminder>")) a.text += (a.text.empty() ? "" : "\n") + t;
      }
    }
    return a;
  }
  return a;
}

class MessagesApi {
 public:
  using Script = std::function<ModelReply(const nlohmann::json& body)>;

  explicit MessagesApi(Script script)
      : script_(std::move(script)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { accept(); });
  }
  ~MessagesApi() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    std::list<std::thread> handlers;
    {
      std::lock_guard lock(m_);
      handlers.swap(handlers_);
    }
    for (auto& h : handlers) h.join();
  }
  MessagesApi(const MessagesApi&) = delete;
  MessagesApi& operator=(const MessagesApi&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

  /// The streamed model requests so far (POST /v1/messages with "stream").
  std::vector<ApiRequest> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  /// Waits until `condition(requests)` holds; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<ApiRequest>&)>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return condition(requests_); });
  }

 private:
  void accept() {
    for (;;) {
      auto s = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec || stopping_) return;
      std::lock_guard lock(m_);
      handlers_.emplace_back([this, s] { serve(*s); });
    }
  }

  void serve(boost::asio::ip::tcp::socket& s) {
    boost::system::error_code ec;
    std::string head;
    std::size_t n = boost::asio::read_until(s, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) return;
    std::string body = head.substr(n);
    head.resize(n);
    std::size_t length = 0;
    for (std::size_t at = 0; (at = head.find('\n', at)) != std::string::npos;) {
      ++at;
      auto line = head.substr(at, head.find('\r', at) - at);
      if (kernel::ascii::iequals(line.substr(0, line.find(':')), "content-length"))
        length = std::stoul(line.substr(line.find(':') + 1));
    }
    if (body.size() < length)
      boost::asio::read(s, boost::asio::dynamic_buffer(body), boost::asio::transfer_exactly(length - body.size()), ec);
    std::string path = head.substr(head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    auto json = nlohmann::json::parse(body, nullptr, false);
    auto received = std::chrono::steady_clock::now();

    if (!path.starts_with("/v1/messages") || path.find("count_tokens") != std::string::npos || json.is_discarded() ||
        !json.value("stream", false)) {
      // Side calls (token counts, titles without streaming) get a small valid answer.
      std::string answer = path.starts_with("/v1/messages") && !json.is_discarded() && path.find("count_tokens") == std::string::npos
          ? nlohmann::json{{"id", "msg_side"}, {"type", "message"}, {"role", "assistant"}, {"model", json.value("model", "m")},
                           {"content", {{{"type", "text"}, {"text", "Titulek"}}}}, {"stop_reason", "end_turn"},
                           {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}.dump()
          : std::string(R"({"input_tokens":1})");
      auto reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                               answer.size(), answer);
      boost::asio::write(s, boost::asio::buffer(reply), ec);
      return;
    }

    std::size_t index;
    {
      std::lock_guard lock(m_);
      index = requests_.size();
      requests_.push_back(ApiRequest{path, json, received, {}});
    }
    cv_.notify_all();
    ModelReply reply = script_(json);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    int id = ++next_id_;
    std::string events;
    auto event = [&](const nlohmann::json& e) { events += fmt::format("event: {}\ndata: {}\n\n", e["type"].get<std::string>(), e.dump()); };
    event({{"type", "message_start"},
           {"message", {{"id", fmt::format("msg_{}", id)}, {"type", "message"}, {"role", "assistant"},
                        {"model", json.value("model", "claude-sonnet-4-5")}, {"content", nlohmann::json::array()},
                        {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                        {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}});
    int block = 0;
    if (reply.tool.empty() || !reply.text.empty()) {
      event({{"type", "content_block_start"}, {"index", block}, {"content_block", {{"type", "text"}, {"text", ""}}}});
      event({{"type", "content_block_delta"}, {"index", block}, {"delta", {{"type", "text_delta"}, {"text", reply.text}}}});
      event({{"type", "content_block_stop"}, {"index", block++}});
    }
    if (!reply.tool.empty()) {
      event({{"type", "content_block_start"}, {"index", block},
             {"content_block", {{"type", "tool_use"}, {"id", fmt::format("toolu_{}", id)}, {"name", reply.tool},
                                {"input", nlohmann::json::object()}}}});
      event({{"type", "content_block_delta"}, {"index", block},
             {"delta", {{"type", "input_json_delta"}, {"partial_json", reply.tool_input.dump()}}}});
      event({{"type", "content_block_stop"}, {"index", block}});
    }
    event({{"type", "message_delta"}, {"delta", {{"stop_reason", reply.tool.empty() ? "end_turn" : "tool_use"}, {"stop_sequence", nullptr}}},
           {"usage", {{"output_tokens", 5}}}});
    event({{"type", "message_stop"}});
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
    {
      std::lock_guard lock(m_);
      requests_[index].first_byte = std::chrono::steady_clock::now();
    }
    boost::asio::write(s, boost::asio::buffer(response + events), ec);
  }

  Script script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::atomic<bool> stopping_{false};
  std::atomic<int> next_id_{0};
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<ApiRequest> requests_;
  std::list<std::thread> handlers_;
  std::thread thread_;
};

}  // namespace tarvo_test
