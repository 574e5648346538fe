#include "kernel/src/byte_stream.hpp"

namespace kernel::byte_stream {

// A stream that buffers without bound has room for everything at once.
boost::asio::awaitable<Result<std::size_t>> SendStream::reserve(std::size_t want, bool) { co_return want; }

}  // namespace kernel::byte_stream
