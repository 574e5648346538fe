// Test helper: a stand-in for the outside Service, built on the kernel. It
// accepts QUIC "service/1" on loopback with its own certificate and asks for
// no client certificate; on each connection it opens the one stream, sends
// Challenge, checks the HMAC login against its secret and answers Registered
// or ServiceError. Its relay port answers the 40-byte address request with
// Bound and relays the datagrams of each allocation: the Server's side with
// the 8-byte allocation prefix, the Client's side plain on a loopback port of
// its own per allocation (`client_port`), so a test Client's ordinary QUIC
// endpoint can dial through it. A Client that logs in (role `Client`) and
// sends ConnectRequest gets a fresh allocation offered to the logged-in
// Server and the Server's ConnectAnswer candidates back as ConnectResult; its
// datagrams then go prefixed to the relay port too (the Server's side is the
// source of the binding datagram, the id and one zero byte). On loopback it
// passes on only loopback candidates, so nothing is dialled beyond this
// computer. It records every message and datagram, and misbehaves on command
// (raw and split writes, silence).
//
// Everything it does runs on one strand; the commands and the records may be
// used from the test's own thread.
#pragma once

#include "kernel/src/frame.hpp"
#include "kernel/src/identity.hpp"
#include "kernel/src/quic/quic.hpp"
#include "kernel/src/runtime.hpp"
#include "kernel/src/service.hpp"
#include "kernel/src/socket.hpp"
#include "kernel/src/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/crypto.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo_test {

namespace standin_detail {
/// Completion of the stand-in's own coroutines: a wait cut short when the
/// stand-in or its loop goes away is no failure of the code under test.
inline void swallow(std::exception_ptr) {}
}  // namespace standin_detail

enum class StandInOnRegister { Accept, Refuse, Ignore };

/// How the stand-in behaves toward the connections it accepts.
struct StandInOptions {
  std::string secret = "tajne";
  bool open_stream = true;  ///< false: never opens its stream (silent)
  bool challenge = true;    ///< false: opens the stream but says nothing
  StandInOnRegister on_register = StandInOnRegister::Accept;
  bool relay = true;  ///< Registered names the relay port
  std::uint32_t validity_s = 30;
  bool answer_requests = true;  ///< false: ConnectRequest goes unanswered
  /// Set: every ConnectRequest is answered with a ServiceError of this code.
  std::optional<std::uint32_t> refuse_requests{};
};

class StandInService : public std::enable_shared_from_this<StandInService> {
 public:
  using Address = kernel::service::Address;
  using Message = kernel::service::Message;
  using Bytes = std::vector<std::uint8_t>;

  using OnRegister = StandInOnRegister;
  using Options = StandInOptions;

  /// One datagram that reached the relay port.
  struct Datagram {
    Address from;
    Bytes bytes;
  };

  /// Starts on `host` (127.0.0.1 unless a namespace test gives its own
  /// address) with the identity kept in `dir`.
  static std::shared_ptr<StandInService> start(boost::asio::any_io_executor ex,
                                               const std::filesystem::path& dir,
                                               Options options = {},
                                               std::string host = "127.0.0.1") {
    auto id = kernel::identity::Persistent::load_or_create(dir, "service");
    if (!id) throw std::runtime_error(fmt::format("{:#}", id.error()));
    auto self = std::shared_ptr<StandInService>(new StandInService(ex, *id, options));
    self->host_ = boost::asio::ip::make_address(host);
    self->begin();
    return self;
  }
  // The last owner: no loop holds the service any more, so none waits on a socket.
  ~StandInService() {
    if (endpoint_) endpoint_->close();
    close_sockets();
  }

  /// Closes everything and returns once the sockets are closed; safe to call
  /// more than once, from any thread, while the run time runs.
  void stop() {
    {
      std::lock_guard lock(m_);
      if (stopped_) return;
      stopped_ = true;
      if (endpoint_) endpoint_->close();
    }
    // The sockets' waits run on the strand, so they are closed there too.
    if (strand_.running_in_this_thread()) {
      close_sockets();
      return;
    }
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    boost::asio::post(strand_, [self = shared_from_this(), closed] {
      self->close_sockets();
      closed->set_value();
    });
    // A run time that no longer runs its handlers has no wait left to race with.
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) close_sockets();
  }

  Address address() const { return *endpoint_->local_address(); }
  Address relay_address() const { return relay_address_; }
  std::string fingerprint() const { return id_.fingerprint(); }
  /// Options for connections accepted from now on.
  void set_options(Options options) {
    std::lock_guard lock(m_);
    options_ = std::move(options);
  }

  // ---- commands, to the most recent connection ----

  void send(const Message& message) { send_raw(*message.to_frame()); }
  /// Writes `bytes` in one write.
  void send_raw(Bytes bytes) { send_pieces({std::move(bytes)}); }
  /// Writes `bytes` in pieces of `piece` bytes, one write each.
  void send_split(const Bytes& bytes, std::size_t piece) {
    std::vector<Bytes> pieces;
    for (std::size_t i = 0; i < bytes.size(); i += piece)
      pieces.emplace_back(bytes.begin() + i, bytes.begin() + std::min(bytes.size(), i + piece));
    send_pieces(std::move(pieces));
  }
  /// From now on the relay drops what the allocations made so far carry
  /// toward the Client and/or toward the Server: a relayed channel that dies
  /// without a word. Allocations made later relay as usual.
  void cut_relayed(bool toward_client, bool toward_server) {
    std::lock_guard lock(m_);
    for (auto& [id, a] : allocations_) {
      a->cut_to_client = a->cut_to_client || toward_client;
      a->cut_to_server = a->cut_to_server || toward_server;
    }
  }
  /// Closes the most recent connection.
  void close_latest() {
    std::lock_guard lock(m_);
    if (!sessions_.empty()) sessions_.back()->connection->close();
  }
  /// Sends ConnectOffer for `client` and opens the allocation it names.
  kernel::service::AllocationId offer(const kernel::service::Identity& client,
                                      std::vector<kernel::service::Candidate> candidates = {}) {
    kernel::service::AllocationId id;
    gnutls_rnd(GNUTLS_RND_NONCE, id.data(), id.size());
    auto a = std::make_shared<Allocation>(strand_);
    a->id = id;
    a->socket.open(boost::asio::ip::udp::v4());
    a->socket.bind(Address(boost::asio::ip::make_address("127.0.0.1"), 0));
    {
      std::lock_guard lock(m_);
      allocations_[id] = a;
    }
    boost::asio::co_spawn(strand_, client_side(shared_from_this(), a), standin_detail::swallow);
    send(Message::ConnectOffer{client, std::move(candidates), id, relay_address()});
    return id;
  }
  /// Where a Client reaches the Server through allocation `id`.
  Address client_port(const kernel::service::AllocationId& id) const {
    std::lock_guard lock(m_);
    return allocations_.at(id)->socket.local_endpoint();
  }

  // ---- records ----

  std::vector<Message> received() const {
    std::lock_guard lock(m_);
    return received_;
  }
  std::vector<Datagram> datagrams() const {
    std::lock_guard lock(m_);
    return datagrams_;
  }
  /// Every frame received, as it came (length, kind, body), in order.
  std::vector<Bytes> frames() const {
    std::lock_guard lock(m_);
    return frames_;
  }
  /// Connections accepted, and those whose stream has not ended yet.
  std::size_t connections() const {
    std::lock_guard lock(m_);
    return sessions_.size();
  }
  std::size_t live_connections() const {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (auto& s : sessions_) n += s->ended ? 0 : 1;
    return n;
  }
  /// Waits on the test's thread until `ready` holds (checked after every
  /// event, and every 20 ms for conditions outside the stand-in); false when
  /// `limit` passes first.
  bool wait_until(const std::function<bool()>& ready,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (ready()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock lock(m_);
      changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  /// Waits until a message satisfying `match` has been received.
  bool wait_for_message(const std::function<bool(const Message&)>& match,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_until(
        [&] {
          for (auto& m : received())
            if (match(m)) return true;
          return false;
        },
        limit);
  }
  template <typename T>
  std::size_t count() const {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (auto& m : received_) n += m.get_if<T>() ? 1 : 0;
    return n;
  }

 private:
  struct Session {
    std::shared_ptr<kernel::quic::Connection> connection;
    kernel::runtime::UnboundedSender<std::vector<Bytes>> out;
    bool writing = false;                   ///< `out` is set
    std::vector<std::vector<Bytes>> early;  ///< commands before the stream was open
    std::optional<kernel::service::Identity> identity;  ///< once logged in
    kernel::service::Role role = kernel::service::Role::Server;
    kernel::service::Nonce nonce{};
    bool ended = false;
    /// A Server's offers awaiting its ConnectAnswer: the asking Client and the allocation.
    std::deque<std::pair<std::weak_ptr<Session>, kernel::service::AllocationId>> asked;
  };
  struct Allocation {
    explicit Allocation(boost::asio::any_io_executor ex) : socket(ex) {}
    kernel::service::AllocationId id{};
    boost::asio::ip::udp::socket socket;  ///< the Client's side
    std::optional<Address> server;        ///< the relay link's source
    std::optional<Address> client;        ///< the last Client source
    bool for_login = false;               ///< made for a Client's ConnectRequest
    std::optional<Address> client_relay;  ///< that Client's source on the relay port
    bool cut_to_client = false;           ///< `cut_relayed`
    bool cut_to_server = false;
  };

  StandInService(boost::asio::any_io_executor ex, kernel::identity::Persistent id, Options options)
      : strand_(boost::asio::make_strand(ex)), id_(std::move(id)), options_(std::move(options)),
        relay_(strand_) {}

  void begin() {
    auto tls = *kernel::quic::TlsConfig::create(kernel::quic::Role::Server);
    if (auto r = tls->set_certificate(id_.cert, id_.key); !r)
      throw std::runtime_error(fmt::format("{:#}", r.error()));
    tls->set_require_client_certificate(false);
    tls->set_alpn({std::string(kernel::service::kAlpn)});
    boost::asio::ip::udp::socket s(strand_, Address(host_, 0));
    auto shared = *kernel::socket::SocketWithOwnSend::make(std::move(s));
    endpoint_ = *kernel::quic::Endpoint::create(
        strand_, shared,
        kernel::quic::ServerConfig{tls, kernel::service::signaling_transport(), {}});
    relay_.open(boost::asio::ip::udp::v4());
    relay_.bind(Address(host_, 0));
    relay_address_ = relay_.local_endpoint();
    boost::asio::co_spawn(strand_, accept_loop(shared_from_this()), standin_detail::swallow);
    boost::asio::co_spawn(strand_, relay_loop(shared_from_this()), standin_detail::swallow);
  }

  void notify() { changed_.notify_all(); }

  void close_sockets() {
    boost::system::error_code ec;
    relay_.close(ec);
    std::lock_guard lock(m_);
    for (auto& [id, a] : allocations_) a->socket.close(ec);
  }

  void send_pieces(std::vector<Bytes> pieces) {
    std::lock_guard lock(m_);
    if (sessions_.empty()) return;
    auto& session = *sessions_.back();
    if (session.writing)
      (void)session.out.send(std::move(pieces));
    else
      session.early.push_back(std::move(pieces));
  }

  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<StandInService> self) {
    while (auto next = co_await self->endpoint_->accept()) {
      if (!*next) continue;
      auto session = std::make_shared<Session>();
      session->connection = **next;
      Options options;
      {
        std::lock_guard lock(self->m_);
        self->sessions_.push_back(session);
        options = self->options_;
      }
      self->notify();
      boost::asio::co_spawn(self->strand_, serve(self, session, options), standin_detail::swallow);
    }
  }

  static boost::asio::awaitable<void> write_pieces(
      std::unique_ptr<kernel::byte_stream::SendStream> stream,
      kernel::runtime::Receiver<std::vector<Bytes>> queue) {
    while (auto pieces = co_await queue.recv())
      for (auto& p : *pieces)
        if (!co_await stream->write(p)) co_return;
  }

  static boost::asio::awaitable<void> serve(std::shared_ptr<StandInService> self,
                                            std::shared_ptr<Session> session, Options options) {
    auto end = [&] {
      {
        std::lock_guard lock(self->m_);
        session->ended = true;
      }
      self->notify();
    };
    if (!options.open_stream) {
      co_await session->connection->closed();
      end();
      co_return;
    }
    auto duplex = co_await session->connection->open_stream();
    if (!duplex) {
      end();
      co_return;
    }
    auto [out, out_rx] = kernel::runtime::unbounded_channel<std::vector<Bytes>>();
    if (options.challenge) {
      gnutls_rnd(GNUTLS_RND_NONCE, session->nonce.data(), session->nonce.size());
      (void)out.send({*Message(Message::Challenge{session->nonce}).to_frame()});
    }
    {
      std::lock_guard lock(self->m_);
      session->out = out;
      session->writing = true;
      for (auto& pieces : session->early) (void)out.send(std::move(pieces));
      session->early.clear();
    }
    boost::asio::co_spawn(self->strand_, write_pieces(std::move(duplex->send), std::move(out_rx)),
                          standin_detail::swallow);
    auto reader = kernel::stream::Reader::from_stream(std::move(duplex->recv));
    for (;;) {
      auto frame = co_await reader.next();
      if (!frame || !*frame) break;
      {
        std::lock_guard lock(self->m_);
        self->frames_.push_back(*kernel::frame::write_frame((*frame)->kind, (*frame)->body));
      }
      auto message = Message::from_body((*frame)->kind, (*frame)->body);
      if (!message) continue;
      {
        std::lock_guard lock(self->m_);
        self->received_.push_back(*message);
      }
      if (const auto* reg = message->get_if<Message::Register>())
        self->answer(*session, *reg, options, out);
      else if (const auto* request = message->get_if<Message::ConnectRequest>())
        self->connect_request(session, *request, options);
      else if (const auto* answer = message->get_if<Message::ConnectAnswer>())
        self->connect_answer(*session, *answer);
      self->notify();
    }
    end();
  }

  void answer(Session& session, const Message::Register& reg, const Options& options,
              kernel::runtime::UnboundedSender<std::vector<Bytes>>& out) {
    if (options.on_register == OnRegister::Ignore) return;
    auto proof = kernel::service::compute_hmac(options.secret, session.nonce, reg.identity, reg.role);
    bool ok = options.on_register == OnRegister::Accept && options.challenge &&
              reg.hmac == Bytes(proof.begin(), proof.end());
    if (!ok) {
      (void)out.send({*Message(Message::ServiceError{41, "přihlášení odmítnuto"}).to_frame()});
      return;
    }
    {
      std::lock_guard lock(m_);
      session.identity = reg.identity;
      session.role = reg.role;
    }
    std::optional<Address> relay;
    if (options.relay) relay = relay_address();
    (void)out.send({*Message(Message::Registered{session.connection->remote_address(),
                                                 options.validity_s, relay})
                         .to_frame()});
  }

  /// On loopback only loopback candidates go on, so no test dials beyond
  /// this computer.
  std::vector<kernel::service::Candidate> passed_on(std::vector<kernel::service::Candidate> list) const {
    if (host_.is_loopback())
      std::erase_if(list, [](const auto& c) { return !c.address.address().is_loopback(); });
    return list;
  }

  void connect_request(const std::shared_ptr<Session>& client, const Message::ConnectRequest& request,
                       const Options& options) {
    if (!options.answer_requests) return;
    std::lock_guard lock(m_);
    if (!client->identity || client->role != kernel::service::Role::Client) return;
    if (options.refuse_requests) {
      (void)client->out.send({*Message(Message::ServiceError{*options.refuse_requests, "odmítnuto"}).to_frame()});
      return;
    }
    std::shared_ptr<Session> server;
    for (auto it = sessions_.rbegin(); it != sessions_.rend() && !server; ++it)
      if ((*it)->identity == request.target && (*it)->role == kernel::service::Role::Server &&
          !(*it)->ended && (*it)->writing)
        server = *it;
    if (!server) {
      (void)client->out.send({*Message(Message::ServiceError{44, "Server není přihlášen"}).to_frame()});
      return;
    }
    kernel::service::AllocationId id;
    gnutls_rnd(GNUTLS_RND_NONCE, id.data(), id.size());
    auto a = std::make_shared<Allocation>(strand_);
    a->id = id;
    a->for_login = true;
    allocations_[id] = a;
    server->asked.emplace_back(client, id);
    (void)server->out.send(
        {*Message(Message::ConnectOffer{*client->identity, passed_on(request.candidates), id, relay_address_})
              .to_frame()});
  }

  void connect_answer(Session& server, const Message::ConnectAnswer& answer) {
    std::lock_guard lock(m_);
    if (server.asked.empty()) return;
    auto [weak, id] = server.asked.front();
    server.asked.pop_front();
    auto client = weak.lock();
    if (!client || client->ended) return;
    (void)client->out.send(
        {*Message(Message::ConnectResult{passed_on(answer.candidates), id, relay_address_}).to_frame()});
  }

  static boost::asio::awaitable<void> relay_loop(std::shared_ptr<StandInService> self) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      Address from;
      auto [ec, n] = co_await self->relay_.async_receive_from(
          boost::asio::buffer(buf), from, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor)
        co_return;
      if (ec) continue;
      Bytes bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      self->on_relay_datagram(from, bytes);
      self->notify();
    }
  }

  void on_relay_datagram(const Address& from, const Bytes& bytes) {
    std::unique_lock lock(m_);
    datagrams_.push_back({from, bytes});
    if (bytes.size() < 8) return;
    bool request = bytes.size() == 40 && std::all_of(bytes.begin(), bytes.begin() + 8,
                                                     [](std::uint8_t b) { return b == 0; });
    if (request) {
      auto id = *kernel::service::Identity::from_bytes(std::span(bytes).subspan(8));
      for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
        if ((*it)->identity == id && !(*it)->ended && (*it)->writing) {
          (void)(*it)->out.send({*Message(Message::Bound{from}).to_frame()});
          break;
        }
      }
      return;
    }
    kernel::service::AllocationId id;
    std::copy_n(bytes.begin(), 8, id.begin());
    auto it = allocations_.find(id);
    if (it == allocations_.end()) return;
    auto& a = *it->second;
    const bool binding = bytes.size() == 9 && bytes[8] == 0;
    if (a.for_login) {
      // The Server's relay link binds first; every other source is the Client.
      boost::system::error_code ec;
      if (binding && !a.server) {
        a.server = from;
      } else if (a.server && from == *a.server) {
        if (!binding && a.client_relay && !a.cut_to_client)
          relay_.send_to(boost::asio::buffer(bytes), *a.client_relay, 0, ec);
      } else if (!binding) {
        a.client_relay = from;
        if (a.server && !a.cut_to_server) relay_.send_to(boost::asio::buffer(bytes), *a.server, 0, ec);
      }
      return;
    }
    a.server = from;
    // The first datagram (the id and one zero byte) only makes the binding.
    if (binding) return;
    if (!a.client) return;
    boost::system::error_code ec;
    a.socket.send_to(boost::asio::buffer(bytes.data() + 8, bytes.size() - 8), *a.client, 0, ec);
  }

  static boost::asio::awaitable<void> client_side(std::shared_ptr<StandInService> self,
                                                  std::shared_ptr<Allocation> a) {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      Address from;
      auto [ec, n] = co_await a->socket.async_receive_from(
          boost::asio::buffer(buf.data() + 8, buf.size() - 8), from,
          boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor)
        co_return;
      if (ec) continue;
      std::optional<Address> server;
      {
        std::lock_guard lock(self->m_);
        a->client = from;
        server = a->server;
      }
      if (!server) continue;
      std::copy(a->id.begin(), a->id.end(), buf.begin());
      boost::system::error_code sec;
      self->relay_.send_to(boost::asio::buffer(buf.data(), n + 8), *server, 0, sec);
    }
  }

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::ip::address host_ = boost::asio::ip::make_address("127.0.0.1");
  kernel::identity::Persistent id_;
  mutable std::mutex m_;
  std::condition_variable changed_;
  Options options_;
  bool stopped_ = false;
  std::shared_ptr<kernel::quic::Endpoint> endpoint_;
  boost::asio::ip::udp::socket relay_;
  Address relay_address_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::map<kernel::service::AllocationId, std::shared_ptr<Allocation>> allocations_;
  std::vector<Message> received_;
  std::vector<Datagram> datagrams_;
  std::vector<Bytes> frames_;
};

/// A frame of `kind` whose body is a valid `ServiceError` map of exactly
/// `body_size` bytes (at least 8).
inline std::vector<std::uint8_t> frame_with_body(std::uint64_t kind, std::size_t body_size) {
  // a2 01 01 02 79 <len16> <text>: 7 bytes before the text.
  std::size_t text = body_size - 7;
  std::vector<std::uint8_t> body{0xa2, 0x01, 0x01, 0x02, 0x79,
                                 static_cast<std::uint8_t>(text >> 8),
                                 static_cast<std::uint8_t>(text & 0xff)};
  body.resize(body_size, 'x');
  return *kernel::frame::write_frame(kind, body);
}

}  // namespace tarvo_test
