// The public Connection and Endpoint: their methods hand the work to the
// strand of the core behind them and wait for it. The TLS configuration and
// the Retry tokens have their methods in tls.cpp and retry.cpp.
#include "kernel/src/quic/quic.hpp"

#include "kernel/src/quic/internal.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace kernel::quic {

namespace asio = boost::asio;
using detail::halves;
using detail::kContextEnded;
using detail::on_strand;
using detail::PendingPtr;

// ---- Connection ----

Connection::Connection(std::shared_ptr<detail::Conn> conn, std::shared_ptr<Endpoint> endpoint)
    : conn_(std::move(conn)), endpoint_(std::move(endpoint)) {}

// The close runs later on the strand, where the captured `c` keeps the core alive after this
// object is gone. It is posted even if `close(7)` came before, so `close_local` may be called a
// second time, then with code 0.
Connection::~Connection() {
  asio::post(conn_->strand(), [c = conn_] {
    c->close_local(0, Error("spojení bylo uzavřeno"));
  });
}

// The reference points into the core, not into a copy; hold the Connection while using it.
const std::optional<Bytes>& Connection::peer_certificate() const { return conn_->peer_cert; }
const Address& Connection::remote_address() const { return conn_->remote; }

// The coroutine reads `conn_` again after its wait, so the caller must keep this Connection alive
// until it finishes.
asio::awaitable<Result<byte_stream::Duplex>> Connection::accept_stream() {
  auto strand = conn_->strand();
  auto op = on_strand<Result<std::shared_ptr<detail::StreamState>>>(
      strand, [c = conn_](PendingPtr<Result<std::shared_ptr<detail::StreamState>>> p) {
        c->accept_stream(std::move(p));
      });
  // The operation is named first, then awaited, so that no temporary holding the strand lives
  // inside the `co_await` expression, which g++ 12 could destroy twice.
  auto r = co_await std::move(op);
  // `shared_from_this` throws unless a `shared_ptr` owns this Connection.
  co_return halves(std::move(r), shared_from_this(), conn_, strand);
}

asio::awaitable<Result<byte_stream::Duplex>> Connection::open_stream() {
  auto strand = conn_->strand();
  auto op = on_strand<Result<std::shared_ptr<detail::StreamState>>>(
      strand, [c = conn_](PendingPtr<Result<std::shared_ptr<detail::StreamState>>> p) {
        c->open_stream(std::move(p));
      });
  auto r = co_await std::move(op);
  co_return halves(std::move(r), shared_from_this(), conn_, strand);
}

void Connection::close(std::uint64_t code) {
  asio::post(conn_->strand(), [c = conn_, code] {
    c->close_local(code, Error("spojení bylo uzavřeno"));
  });
}

// Not a coroutine: the awaitable carries its own copies of the strand and the core. A cancelled
// wait yields the `kCancelled` error in place of the reason for closing.
asio::awaitable<Error> Connection::closed() {
  return on_strand<Error>(conn_->strand(),
                          [c = conn_](PendingPtr<Error> p) { c->wait_closed(std::move(p)); });
}

// ---- Endpoint ----

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core,
                   std::shared_ptr<socket::SocketWithOwnSend> socket)
    : core_(std::move(core)), socket_(std::move(socket)) {}

Endpoint::~Endpoint() {
  asio::post(core_->strand(), [c = core_] { c->close(); });
}

Result<std::shared_ptr<Endpoint>> Endpoint::create(
    asio::any_io_executor executor, std::shared_ptr<socket::SocketWithOwnSend> socket,
    std::optional<ServerConfig> server) {
  // No server configuration at all passes; one with null TLS or another role is refused before the
  // socket is touched.
  if (server && (!server->tls || server->tls->role() != Role::Server))
    return Error("chybí nastavení TLS serveru");
  auto local = TARVO_TRY(socket->local_address());
  // Bursts of a fast transfer overrun the system's default buffers (best effort).
  boost::system::error_code ignored;
  // 4 << 20 is 4,194,304 bytes, 4 MiB each way; a refusal lands in `ignored` and creation goes on.
  socket->inner().set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
  socket->inner().set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
  auto core = std::make_shared<detail::EndpointCore>(executor, socket, std::move(server), local);
  // The registry is a service, one per execution context; a core it refuses is never started.
  if (!asio::use_service<detail::EndpointRegistry>(asio::query(executor, asio::execution::context))
           .add(core))
    return Error(kContextEnded);
  auto endpoint = std::shared_ptr<Endpoint>(new Endpoint(core, socket));
  // The owner is set before `start`, so work begun there can already find it.
  core->set_owner(endpoint);
  core->start();
  return endpoint;
}

// A cancelled accept gives an optional that holds an error, not an empty one, so callers can tell
// the two apart.
asio::awaitable<std::optional<Result<std::shared_ptr<Connection>>>> Endpoint::accept() {
  using T = std::optional<Result<std::shared_ptr<Connection>>>;
  return on_strand<T>(core_->strand(), [c = core_](PendingPtr<T> p) { c->accept(std::move(p)); });
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Endpoint::connect(Address remote,
                                                                       ClientConfig config,
                                                                       std::string server_name) {
  using T = Result<std::shared_ptr<Connection>>;
  // The arguments are captured by value because the work runs later on the strand; `mutable` lets
  // them be moved on from there.
  return on_strand<T>(core_->strand(), [c = core_, remote, config = std::move(config),
                                        name = std::move(server_name)](PendingPtr<T> p) mutable {
    c->connect(std::move(p), remote, std::move(config), std::move(name));
  });
}

Result<Address> Endpoint::local_address() const { return socket_->local_address(); }

// The destructor posts the same call again, so the core's `close` must bear repeating.
void Endpoint::close() {
  asio::post(core_->strand(), [c = core_] { c->close(); });
}

asio::awaitable<void> Endpoint::wait_idle() {
  // The handler needs a value, hence `monostate`. It has no room for an error: a cancelled wait
  // returns just as a finished one does.
  auto op = on_strand<std::monostate>(core_->strand(), [c = core_](PendingPtr<std::monostate> p) {
    c->wait_idle(std::move(p));
  });
  co_await std::move(op);
}

void Endpoint::let_go_unanswered() {
  asio::post(core_->strand(), [c = core_] { c->let_go_unanswered(); });
}

EndpointStats Endpoint::stats() const { return core_->stats(); }

}  // namespace kernel::quic
