// The Preview tunnel: one Preview stream of the Client forwarded, as raw
// bytes both ways, to a TCP port of a web application on this computer's
// loopback address. Only ports inside the settings' allowed ranges are opened.
//
// An open tunnel has two copies: the stream's own task copies the connection
// into the stream, the forwarding task copies the stream into the connection.
// A direction that ends cleanly only half-closes (the other goes on); a stream
// that fails instead (reset, lost channel) also closes the connection and ends
// the other direction, so an idle application cannot hold the tunnel open.
#pragma once

#include "kernel/src/error.hpp"
#include "kernel/src/messages/messages.hpp"
#include "kernel/src/runtime.hpp"
#include "kernel/src/stream.hpp"
#include "server/src/settings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace server::tunnel {

namespace asio = boost::asio;
using kernel::Result;

/// Bytes read from the connection in one step.
inline constexpr std::size_t kCopyChunk = 16384;

/// Serves one Preview stream to its end: `PreviewOpen`, then `PreviewRejected`
/// or `PreviewOpened` and the copies. Success also for a rejection and for a
/// stream that ends before its first frame; an error for a first frame that
/// cannot be read or is not `PreviewOpen` (nothing is sent then).
asio::awaitable<Result<void>> serve(std::shared_ptr<const settings::Settings> settings,
                                    kernel::stream::Reader reader, kernel::stream::Writer writer);

/// A TCP connection to `port` on [::1], else on 127.0.0.1; on failure an
/// error whose text names each address tried with the system's reason,
/// joined by "; ".
asio::awaitable<Result<asio::ip::tcp::socket>> connect_localhost(std::uint16_t port);

/// Starts the task that copies the stream (`reader`, with what it has
/// buffered first) into `connection`, on the caller's strand, which it shares
/// with the caller's own use of `connection`. At the stream's clean end it
/// shuts the connection's sending direction; when the stream fails it closes
/// the connection.
asio::awaitable<kernel::runtime::Task> forward(kernel::stream::Reader reader,
                                               std::shared_ptr<asio::ip::tcp::socket> connection);

/// The encoded `PreviewRejected` frame (context "kódování PreviewRejected").
Result<kernel::stream::Bytes> rejection_frame(kernel::messages::ErrorCode code, std::string description);

}  // namespace server::tunnel
