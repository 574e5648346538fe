#include "server/src/tunnel.hpp"

#include "kernel/src/log.hpp"
#include "kernel/src/socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <span>
#include <utility>
#include <vector>

namespace server::tunnel {

namespace {

using asio::ip::tcp;
using boost::system::error_code;
using kernel::Error;
using kernel::messages::ErrorCode;
using kernel::messages::PreviewMsg;

constexpr std::string_view kTarget = "server::tunnel";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

/// Closes both directions of the connection at once (errors ignored).
void close(tcp::socket& connection) {
  error_code ignored;
  connection.shutdown(tcp::socket::shutdown_both, ignored);
  connection.close(ignored);
}

/// Ends an open tunnel's other half when the stream's task leaves early (an
/// abort of the task, a failed stream): the forwarding task and the
/// connection must not outlive it.
class TunnelGuard {
 public:
  TunnelGuard(kernel::runtime::Task forwarder, std::shared_ptr<tcp::socket> connection)
      : forwarder_(std::move(forwarder)), connection_(std::move(connection)) {}
  TunnelGuard(const TunnelGuard&) = delete;
  TunnelGuard& operator=(const TunnelGuard&) = delete;
  ~TunnelGuard() {
    if (!done_) stop();
  }
  /// Aborts the forwarding task and closes the connection.
  void stop() {
    forwarder_.abort();
    close(*connection_);
  }
  const kernel::runtime::Task& forwarder() const { return forwarder_; }
  void done() { done_ = true; }

 private:
  kernel::runtime::Task forwarder_;
  std::shared_ptr<tcp::socket> connection_;
  bool done_ = false;
};

/// Sends a rejection and finishes the stream's sending side.
asio::awaitable<Result<void>> reject(kernel::stream::Writer& writer, ErrorCode code,
                                     std::string description) {
  auto frame = rejection_frame(code, std::move(description));
  if (!frame) co_return std::move(frame).error();
  auto sent = co_await writer.send(*frame);
  if (!sent) co_return sent;
  co_return co_await writer.finish();
}

}  // namespace

Result<kernel::stream::Bytes> rejection_frame(ErrorCode code, std::string description) {
  PreviewMsg msg(PreviewMsg::PreviewRejected{static_cast<std::uint32_t>(code), std::move(description)});
  return msg.to_frame().context("kódování PreviewRejected");
}

asio::awaitable<Result<tcp::socket>> connect_localhost(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::string> failures;
  for (const char* host : {"::1", "127.0.0.1"}) {
    tcp::endpoint target(asio::ip::make_address(host), port);
    tcp::socket socket(ex);
    auto [ec] = co_await socket.async_connect(target, kTuple);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (!ec) co_return std::move(socket);
    failures.push_back(fmt::format(
        "{}: {}", kernel::socket::format_address(asio::ip::udp::endpoint(target.address(), port)),
        ec.message()));
  }
  co_return Error(fmt::format("{}", fmt::join(failures, "; ")));
}

asio::awaitable<kernel::runtime::Task> forward(kernel::stream::Reader reader,
                                               std::shared_ptr<tcp::socket> connection) {
  // The connection is one socket used by both copies; spawned from the
  // caller's strand, this task runs on a strand inside it, so the two never
  // touch the socket at the same time.
  co_return kernel::runtime::spawn(
      co_await asio::this_coro::executor,
      [](kernel::stream::Reader reader, std::shared_ptr<tcp::socket> connection) -> asio::awaitable<void> {
        for (;;) {
          // Lent from the reader's buffer: written out before the next read.
          auto bytes = co_await reader.next_view();
          if (!bytes) {
            // A reset or a lost channel: nothing more will come either way.
            close(*connection);
            co_return;
          }
          if (!*bytes || (*bytes)->empty()) break;
          auto [ec, n] = co_await asio::async_write(*connection, asio::buffer(**bytes), kTuple);
          if (ec || n == 0) break;
        }
        error_code ignored;
        connection->shutdown(tcp::socket::shutdown_send, ignored);
      }(std::move(reader), std::move(connection)));
}

asio::awaitable<Result<void>> serve(std::shared_ptr<const settings::Settings> settings,
                                    kernel::stream::Reader reader, kernel::stream::Writer writer) {
  auto first = co_await reader.next();
  if (!first) co_return std::move(first).error();
  if (!*first) co_return kernel::success();
  auto msg = PreviewMsg::from_body((*first)->kind, (*first)->body);
  if (!msg) co_return std::move(msg).error();
  const auto* open = msg->get_if<PreviewMsg::PreviewOpen>();
  if (!open) co_return Error("proud Náhledu nezačal zprávou PreviewOpen");
  const std::uint16_t port = open->port;

  if (!settings->port_allowed(port)) {
    kernel::log::warn(kTarget, "preview: odmítnut port {} mimo povolený rozsah", port);
    co_return co_await reject(writer, ErrorCode::PortNotAllowed,
                              fmt::format("port {} není v povoleném rozsahu Náhledu; Server pouští {}",
                                          port, settings->allowed_ports_text()));
  }

  auto connected = co_await connect_localhost(port);
  if (!connected) {
    const std::string& failures = connected.error().message();
    kernel::log::info(kTarget, "preview: port {} nedostupný ({})", port, failures);
    co_return co_await reject(writer, ErrorCode::TargetUnreachable, failures);
  }
  auto connection = std::make_shared<tcp::socket>(std::move(*connected));

  auto opened = PreviewMsg(PreviewMsg::PreviewOpened{}).to_frame();
  if (!opened) co_return std::move(opened).error();
  auto sent = co_await writer.send(*opened);
  if (!sent) co_return sent;
  // A page opens a connection for every resource it loads.
  kernel::log::debug(kTarget, "preview: otevřen tunel na port {}", port);

  TunnelGuard tunnel(co_await forward(std::move(reader), connection), connection);
  std::array<std::uint8_t, kCopyChunk> buffer;
  for (;;) {
    // Read from the application only as far as the phone takes it, so one
    // that writes without end waits instead of filling the Server's memory.
    auto room = co_await writer.reserve(buffer.size());
    if (!room) {
      tunnel.stop();
      break;
    }
    auto [ec, n] = co_await connection->async_read_some(
        asio::buffer(buffer.data(), std::min(*room, buffer.size())), kTuple);
    if (ec || n == 0) break;
    if (!co_await writer.send_raw(std::span<const std::uint8_t>(buffer.data(), n))) {
      // The Client's stream is gone: its bytes toward the application will
      // not come either.
      tunnel.stop();
      break;
    }
  }
  (void)co_await writer.finish();
  co_await tunnel.forwarder().join();
  tunnel.done();
  co_return kernel::success();
}

}  // namespace server::tunnel
