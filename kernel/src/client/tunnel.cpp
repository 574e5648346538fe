// Preview tunnels: for each previewed Server port, a listener on loopback whose
// every connection is carried on a Preview stream of the current channel.
// Opening and closing one are commands that connection.cpp routes here.
#include "kernel/src/client/client.hpp"

#include "kernel/src/client/internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

namespace kernel::client {

// Binds a loopback listener, hands it to `tunnel_task` and announces its address. A failure is
// reported as an event and leaves nothing in `tunnels_`.
asio::awaitable<void> Kernel::open_preview(std::uint16_t port) {
  asio::ip::tcp::acceptor acceptor(executor_);
  // Port 0 lets the system pick a free port, which is read back once the listener is up.
  asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  boost::system::error_code aec;
  acceptor.open(at.protocol(), aec);
  // Each step runs only if the one before succeeded, so `aec` keeps the first error for the
  // message.
  if (!aec) acceptor.bind(at, aec);
  if (!aec) acceptor.listen(asio::socket_base::max_listen_connections, aec);
  if (aec) {
    emit(KernelEvent::TextWithByte{fmt::format("náhled portu {} nelze otevřít: {}", port, aec.message()),
                                   static_cast<std::uint8_t>(messages::ErrorCode::InternalError)});
    co_return;
  }
  // Must be read before the acceptor is moved into the task below.
  auto local_port = acceptor.local_endpoint().port();
  auto task = runtime::spawn(executor_, tunnel_task(port, std::move(acceptor)));
  {
    auto guard = co_await tunnels_lock_.lock();
    tunnels_.emplace_back(port, task);
  }
  // Sent only after the entry is in `tunnels_`, so a close that answers this event finds the
  // tunnel.
  emit(KernelEvent::TextWithNumber{fmt::format("127.0.0.1:{}", local_port), port});
}

// Ends every listener kept for `port`: opening the same port twice leaves two entries, and both
// go. The handles are those of the accept tasks; tasks of single connections are not kept here.
asio::awaitable<void> Kernel::close_preview(std::uint16_t port) {
  auto guard = co_await tunnels_lock_.lock();
  std::erase_if(tunnels_, [&](auto& t) {
    if (t.first != port) return false;
    t.second.abort();
    return true;
  });
}

asio::awaitable<void> Kernel::tunnel_task(std::uint16_t port, asio::ip::tcp::acceptor acceptor) {
  auto self = shared_from_this();
  for (;;) {
    // `as_tuple` returns the error as a value, so a failed accept ends the loop without an
    // exception.
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    runtime::spawn(executor_, tunnel_connection(port, std::move(socket)));
  }
}

asio::awaitable<void> Kernel::tunnel_connection(std::uint16_t port, asio::ip::tcp::socket socket) {
  auto self = shared_from_this();
  std::shared_ptr<channel::Channel> chan;
  {
    // The lock covers only copying the pointer. Holding it across the network waits below would
    // block other users of `channel_`.
    auto guard = co_await channel_lock_.lock();
    if (channel_) chan = *channel_;
  }
  if (!chan) co_return;
  auto opened = co_await open_stream(*chan, StreamKind::Preview);
  if (!opened) co_return;
  {
    auto message = PreviewMsg(PreviewMsg::PreviewOpen{port});
    auto sent_ok = co_await send_msg(opened->writer, message);
    if (!sent_ok) co_return;
  }
  // No byte is read from the socket before the answer arrives. An early return destroys `socket`,
  // which closes the local connection.
  auto first = co_await next_msg<PreviewMsg>(opened->reader);
  if (!first || !*first) co_return;
  if (auto* rejected = (*first)->get_if<PreviewMsg::PreviewRejected>()) {
    emit(KernelEvent::TextWithByte{rejected->description, static_cast<std::uint8_t>(rejected->code)});
    co_return;
  }
  if (!(*first)->get_if<PreviewMsg::PreviewOpened>()) co_return;

  auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
  // Stream to socket on a task of its own; socket to stream here.
  auto inbound = runtime::spawn(
      executor_,
      [](std::shared_ptr<asio::ip::tcp::socket> s, stream::Reader reader) -> asio::awaitable<void> {
        for (;;) {
          auto bytes = co_await reader.next_view();  // lent until the next read
          if (!bytes || !*bytes) break;
          auto [ec, n] = co_await asio::async_write(*s, asio::buffer(**bytes),
                                                    asio::as_tuple(asio::use_awaitable));
          if (ec || n == 0) break;
        }
        // The end of the stream becomes a half-close: the local program sees the end of the data
        // but can still send.
        boost::system::error_code ignored;
        s->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      }(shared, std::move(opened->reader)));
  std::vector<std::uint8_t> buffer(16384);
  for (;;) {
    auto [ec, n] = co_await shared->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    // Only the first `n` bytes are from this read; the rest of `buffer` may be left from an
    // earlier one.
    auto sent = co_await opened->writer.send_raw(std::span(buffer.data(), n));
    if (!sent) break;
  }
  (void)co_await opened->writer.finish();
  (void)co_await inbound.join();
}

}  // namespace kernel::client
