// Test helpers: a byte pattern that differs at every offset of a 64 MiB
// range, so loss, reordering or duplication on the way shows, and its
// sending and checking over streams.
#pragma once

#include "kernel/src/stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tarvo_test {

inline std::uint8_t pattern(std::size_t offset) {
  return static_cast<std::uint8_t>((offset * 2654435761u) >> 13);
}

/// The first `size` bytes of the pattern as a string.
inline std::string pattern_text(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(pattern(i));
  return out;
}

/// Writes `total` bytes of the pattern and finishes the stream.
inline boost::asio::awaitable<bool> send_pattern(kernel::byte_stream::SendStream& s, std::size_t total) {
  std::vector<std::uint8_t> chunk(100000);
  for (std::size_t off = 0; off < total;) {
    std::size_t n = std::min(chunk.size(), total - off);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(off + i);
    if (auto r = co_await s.write({chunk.data(), n}); !r) {
      ADD_FAILURE() << fmt::format("write at {}: {:#}", off, r.error());
      co_return false;
    }
    off += n;
  }
  co_return static_cast<bool>(co_await s.finish());
}

/// Bytes of the pattern read through `reader` until the stream ends; the
/// count stops at the first byte that differs.
inline boost::asio::awaitable<std::size_t> receive_pattern(kernel::stream::Reader& reader) {
  std::size_t off = 0;
  while (true) {
    auto got = co_await reader.next_bytes();
    if (!got) {
      ADD_FAILURE() << fmt::format("read at {}: {:#}", off, got.error());
      co_return off;
    }
    if (!*got) co_return off;
    for (std::size_t i = 0; i < (*got)->size(); ++i)
      if ((**got)[i] != pattern(off + i)) co_return off + i;
    off += (*got)->size();
  }
}

/// The same straight from a receiving stream.
inline boost::asio::awaitable<std::size_t> receive_pattern(kernel::byte_stream::RecvStream& r) {
  std::vector<std::uint8_t> buf(16384);
  std::size_t off = 0;
  while (true) {
    auto n = co_await r.read_some(buf);
    if (!n) {
      ADD_FAILURE() << fmt::format("read at {}: {:#}", off, n.error());
      co_return off;
    }
    if (*n == 0) co_return off;
    for (std::size_t i = 0; i < *n; ++i)
      if (buf[i] != pattern(off + i)) co_return off + i;
    off += *n;
  }
}

/// A Writer seen as a sending stream, so `send_pattern` can go through
/// either; it must outlive this view.
struct WriterStream final : kernel::byte_stream::SendStream {
  kernel::stream::Writer& w;
  explicit WriterStream(kernel::stream::Writer& w) : w(w) {}
  boost::asio::awaitable<kernel::Result<void>> write(std::span<const std::uint8_t> b) override {
    co_return co_await w.send_raw(b);
  }
  boost::asio::awaitable<kernel::Result<void>> finish() override { co_return co_await w.finish(); }
  kernel::Result<void> set_priority(std::int32_t p) override { return w.set_priority(p); }
};

}  // namespace tarvo_test
