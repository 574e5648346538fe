// Test helper: a Client that dials a Server over real QUIC on loopback with
// the Client's channel configuration, opens streams of a given kind (a
// welcomed Control stream among them) and reads and writes their messages.
#pragma once

#include "kernel/src/channel.hpp"
#include "kernel/src/identity.hpp"
#include "kernel/src/messages/messages.hpp"
#include "kernel/src/quic/quic.hpp"
#include "kernel/src/runtime.hpp"
#include "kernel/src/socket.hpp"
#include "kernel/src/stream.hpp"

#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace tarvo_test {

/// One stream of a test Client: typed reads and writes with a generous limit.
class ClientStream {
 public:
  ClientStream(kernel::stream::Writer writer, kernel::stream::Reader reader)
      : writer_(std::move(writer)), reader_(std::move(reader)) {}

  /// Writes one message (anything with `to_frame`).
  template <typename M>
  boost::asio::awaitable<kernel::Result<void>> send(const M& message) {
    auto frame = message.to_frame();
    if (!frame) co_return std::move(frame).error();
    co_return co_await writer_.send(*frame);
  }
  /// Writes raw bytes.
  boost::asio::awaitable<kernel::Result<void>> send_raw(std::span<const std::uint8_t> bytes) {
    co_return co_await writer_.send_raw(bytes);
  }
  boost::asio::awaitable<kernel::Result<void>> finish() { co_return co_await writer_.finish(); }

  /// The next frame: nothing at a clean end, an error on failure or when
  /// `limit` passes first.
  boost::asio::awaitable<kernel::Result<std::optional<kernel::stream::Frame>>> frame(
      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto got = co_await kernel::runtime::with_timeout(reader_.next(), limit);
    if (!got) co_return kernel::Error("nic nedorazilo včas");
    co_return std::move(*got);
  }

  /// The next message decoded as `M` (Control, Conversational, DocumentMsg,
  /// PreviewMsg); an error at the end of the stream or on a timeout.
  template <typename M>
  boost::asio::awaitable<kernel::Result<M>> next(
      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto f = co_await frame(limit);
    if (!f) co_return std::move(f).error();
    if (!*f) co_return kernel::Error("proud skončil");
    co_return M::from_body((*f)->kind, (*f)->body);
  }

  /// The next Control message that is not a state report.
  boost::asio::awaitable<kernel::Result<kernel::messages::Control>> answer(
      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    for (;;) {
      auto m = co_await next<kernel::messages::Control>(limit);
      if (!m || !m->template get_if<kernel::messages::Control::ServerState>()) co_return m;
    }
  }

  kernel::stream::Reader& reader() { return reader_; }
  kernel::stream::Writer& writer() { return writer_; }

 private:
  kernel::stream::Writer writer_;
  kernel::stream::Reader reader_;
};

/// `Hello` with version 1.0 and an optional pairing token.
inline kernel::messages::Control hello(std::optional<kernel::stream::Bytes> token = {},
                                       std::uint32_t major = 1) {
  kernel::messages::Control::Hello h;
  h.version_major = major;
  h.pairing_token = std::move(token);
  return kernel::messages::Control(std::move(h));
}

/// A Client identity and a channel to one Server.
class TestClient {
 public:
  /// A Client with a new identity in `dir` (made there when missing).
  explicit TestClient(const std::filesystem::path& dir) {
    auto id = kernel::identity::Persistent::load_or_create(dir, "client");
    if (!id) throw std::runtime_error(id.error().full());
    identity_ = std::move(*id);
  }

  std::string fingerprint() const { return identity_.fingerprint(); }

  /// Dials `address`, pinning `server_fingerprint`.
  boost::asio::awaitable<kernel::Result<void>> connect(boost::asio::ip::udp::endpoint address,
                                                       std::string server_fingerprint) {
    auto ex = co_await boost::asio::this_coro::executor;
    // Loopback of the Server's address family.
    boost::asio::ip::udp::socket s(ex, {boost::asio::ip::make_address(address.address().is_v6() ? "::1" : "127.0.0.1"), 0});
    auto shared = kernel::socket::SocketWithOwnSend::make(std::move(s));
    if (!shared) co_return std::move(shared).error();
    auto endpoint = kernel::quic::Endpoint::create(ex, *shared, std::nullopt);
    if (!endpoint) co_return std::move(endpoint).error();
    endpoint_ = *endpoint;
    auto config = kernel::channel::client_config(identity_, std::move(server_fingerprint));
    if (!config) co_return std::move(config).error();
    auto channel = co_await kernel::channel::connect(endpoint_, address, *config, "server");
    if (!channel) co_return std::move(channel).error();
    channel_.emplace(std::move(*channel));
    co_return kernel::success();
  }

  /// Opens a stream of `kind`.
  boost::asio::awaitable<kernel::Result<ClientStream>> open(kernel::messages::StreamKind kind) {
    auto opened = co_await channel_->open(kind);
    if (!opened) co_return std::move(opened).error();
    co_return ClientStream(std::move(opened->writer), std::move(opened->reader));
  }

  /// Opens a Control stream, says Hello (with `token`) and waits for the
  /// Welcome: the stream, still open. Another answer is an error showing it.
  boost::asio::awaitable<kernel::Result<ClientStream>> welcome(std::optional<kernel::stream::Bytes> token = {}) {
    auto control = co_await open(kernel::messages::StreamKind::Control);
    if (!control) co_return std::move(control).error();
    if (auto sent = co_await control->send(hello(std::move(token))); !sent) co_return std::move(sent).error();
    auto answer = co_await control->answer();
    if (!answer) co_return std::move(answer).error();
    if (!answer->get_if<kernel::messages::Control::Welcome>()) co_return kernel::Error(answer->debug());
    co_return std::move(*control);
  }

  /// Opens a stream and writes `kind_number` as its kind, whatever it is.
  boost::asio::awaitable<kernel::Result<ClientStream>> open_raw(std::uint64_t kind_number) {
    auto duplex = co_await channel_->connection()->open_stream();
    if (!duplex) co_return std::move(duplex).error();
    kernel::stream::Writer writer(std::move(duplex->send));
    kernel::stream::Bytes head;
    (void)kernel::frame::write_varint(kind_number, head);
    if (auto w = co_await writer.send_raw(head); !w) co_return std::move(w).error();
    co_return ClientStream(std::move(writer),
                           kernel::stream::Reader::from_stream(std::move(duplex->recv)));
  }

  /// Closes the channel (the Server sees it end).
  void close() {
    if (channel_) channel_->connection()->close();
    channel_.reset();
  }
  /// Waits until the channel has ended; its reason.
  boost::asio::awaitable<kernel::Error> closed() { co_return co_await channel_->connection()->closed(); }

  kernel::channel::Channel& channel() { return *channel_; }
  /// Where the Client's datagrams leave from, once `connect` has made its endpoint.
  kernel::Result<boost::asio::ip::udp::endpoint> local_address() const { return endpoint_->local_address(); }

 private:
  kernel::identity::Persistent identity_;
  std::shared_ptr<kernel::quic::Endpoint> endpoint_;
  std::optional<kernel::channel::Channel> channel_;
};

/// The hash the Server lists for `name` at the root, asked over a new
/// Documents stream of `c`; asked again while the first scan is still under
/// way (its end changes the root). Nothing when it is not listed.
inline boost::asio::awaitable<std::optional<kernel::messages::Hash>> listed_hash(TestClient& c,
                                                                                 std::string name) {
  using kernel::messages::DocumentMsg;
  auto s = co_await c.open(kernel::messages::StreamKind::Documents);
  if (!s) co_return std::nullopt;
  // Named: g++ 12 destroys some temporaries of a co_await expression twice.
  const DocumentMsg list(DocumentMsg::NodeRequest{""});
  for (int round = 0; round < 50; ++round) {
    if (!co_await s->send(list)) co_return std::nullopt;
    auto node = co_await s->next<DocumentMsg>();
    if (!node) co_return std::nullopt;
    if (const auto* n = node->get_if<DocumentMsg::Node>()) {
      for (const auto& item : n->items)
        if (item.name == name) co_return item.hash;
    }
    if (!node->get_if<DocumentMsg::MirrorChanged>()) co_return std::nullopt;
  }
  co_return std::nullopt;
}

/// Writes `bytes` of a repeating pattern to `path`.
inline void write_pattern_file(const std::filesystem::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + 7);
  for (std::uint64_t left = bytes; left > 0;) {
    const auto n = std::min<std::uint64_t>(left, block.size());
    out.write(block.data(), std::streamsize(n));
    left -= n;
  }
}

}  // namespace tarvo_test
