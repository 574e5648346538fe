#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/src/error.hpp"

/// Lines of the line protocols (the agent host's output, the control
/// interface): each ends at a line feed, a carriage return before it dropped;
/// what the peer sent after its last line feed is a last line as it is.
namespace kernel::line_reader {

/// What a read gave.
enum class Status {
  Line,     ///< a line
  Closed,   ///< the stream ended, nothing left
  TooLong,  ///< more than the limit came without a line feed
};

/// No bound on a line's length.
inline constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

/// The bytes received and not yet taken as lines.
class LineBuffer {
 public:
  void append(std::string_view bytes) { buf_.append(bytes); }

  /// The next complete line into `line` (`Line`), `TooLong` when the next
  /// line, or what has come of it, is longer than `limit`; none while its
  /// line feed has not come.
  std::optional<Status> take(std::string& line, std::size_t limit);

  /// At the stream's end: what is left as a last line (`Line`), or `Closed`.
  Status take_rest(std::string& line);

 private:
  std::string buf_;
  std::size_t start_ = 0;  ///< where the unread part begins
  std::size_t scan_ = 0;   ///< how far a line feed has been looked for
};

/// Reads lines from an Asio stream (a socket, a pipe) through an 8 KiB
/// buffer. `stream` must outlive the reader; one `next` at a time.
template <typename Stream>
class LineReader {
 public:
  explicit LineReader(Stream& stream) : stream_(stream) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  /// The next line into `line`. After a failed read, the system's error.
  boost::asio::awaitable<Result<Status>> next(std::string& line, std::size_t limit = kUnlimited) {
    for (;;) {
      if (auto status = buffer_.take(line, limit)) co_return *status;
      if (eof_) co_return buffer_.take_rest(line);
      auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(chunk_),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
      buffer_.append(std::string_view(chunk_.data(), n));
      received_ += n;
      if (ec == boost::asio::error::eof) {
        eof_ = true;
      } else if (ec) {
        error_ = ec;
        co_return Error(ec.message());
      }
    }
  }

  /// Bytes received so far.
  std::size_t received() const { return received_; }
  /// The system's error of the last failed read.
  const boost::system::error_code& error() const { return error_; }

 private:
  Stream& stream_;
  std::array<char, 8 * 1024> chunk_;
  LineBuffer buffer_;
  std::size_t received_ = 0;
  boost::system::error_code error_;
  bool eof_ = false;
};

}  // namespace kernel::line_reader
