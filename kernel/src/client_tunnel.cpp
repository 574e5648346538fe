/*
 * Carries local TCP connections over Preview streams of the current channel. An accept loop gives
 * each socket a task of its own, which opens a stream, names the port and waits for the answer.
 * Only after PreviewOpened do raw bytes flow, in two directions at once. `channel_` is shared and
 * read under its lock.
 */
#include "kernel/src/client.hpp"

#include "kernel/src/client_internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

namespace kernel::client {

asio::awaitable<void> Kernel::tunnel_task(std::uint16_t port, asio::ip::tcp::acceptor acceptor) {
  // Keeps the Kernel alive while the loop is suspended in an accept.
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Spawned, not awaited, so a slow connection does not hold up the next accept.
    runtime::spawn(executor_, tunnel_connection(port, std::move(socket)));
  }
}

asio::awaitable<void> Kernel::tunnel_connection(std::uint16_t port, asio::ip::tcp::socket socket) {
  auto self = shared_from_this();
  std::shared_ptr<channel::Channel> chan;
  {
    auto guard = co_await channel_lock_.lock();
    // The copy keeps the channel alive for this connection even if `channel_` is replaced
    // meanwhile.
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
  auto first = co_await next_msg<PreviewMsg>(opened->reader);
  if (!first || !*first) co_return;
  if (auto* rejected = (*first)->get_if<PreviewMsg::PreviewRejected>()) {
    emit(KernelEvent::TextWithByte{rejected->description, static_cast<std::uint8_t>(rejected->code)});
    co_return;
  }
  if (!(*first)->get_if<PreviewMsg::PreviewOpened>()) co_return;

  // Both directions use the socket from separate tasks, so it lives until the last of them lets
  // go.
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
        boost::system::error_code ignored;
        s->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      }(shared, std::move(opened->reader)));
  // One buffer serves the whole loop, as each send is awaited before the next read overwrites it.
  std::vector<std::uint8_t> buffer(16384);
  for (;;) {
    auto [ec, n] = co_await shared->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    auto sent = co_await opened->writer.send_raw(std::span(buffer.data(), n));
    if (!sent) break;
  }
  (void)co_await opened->writer.finish();
  (void)co_await inbound.join();
}

}  // namespace kernel::client
