/*
 * Tests line splitting at two levels. LineBuffer is fed bytes by hand and asked for lines until it
 * has none complete, after which take_rest hands over the unterminated tail. LineReader does the
 * same over a socket pair, where read_all runs a writer and a reader coroutine on one io_context
 * and records what the reader saw.
 */
#include "kernel/src/line_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using kernel::line_reader::LineBuffer;
using kernel::line_reader::LineReader;
using kernel::line_reader::Status;
using Socket = asio::local::stream_protocol::socket;

TEST(LineBuffer, TakesLinesAsTheyComplete) {
  LineBuffer b;
  std::string line;
  b.append("a\r\nb");
  ASSERT_EQ(b.take(line, 100), Status::Line);
  EXPECT_EQ(line, "a");
  EXPECT_EQ(b.take(line, 100), std::nullopt);
  // The c completes the waiting b into "bc", the next line feed gives an empty line, and "\r\r\n"
  // loses one carriage return.
  b.append("c\n\n\r\r\n");
  ASSERT_EQ(b.take(line, 100), Status::Line);
  EXPECT_EQ(line, "bc");
  ASSERT_EQ(b.take(line, 100), Status::Line);
  EXPECT_EQ(line, "");
  // Only the carriage return just before the line feed goes.
  ASSERT_EQ(b.take(line, 100), Status::Line);
  EXPECT_EQ(line, "\r");
  EXPECT_EQ(b.take_rest(line), Status::Closed);
}

TEST(LineBuffer, TheLastLineKeepsWhatCame) {
  LineBuffer b;
  std::string line;
  b.append("x\nend\r");
  ASSERT_EQ(b.take(line, 100), Status::Line);
  EXPECT_EQ(b.take(line, 100), std::nullopt);
  ASSERT_EQ(b.take_rest(line), Status::Line);
  EXPECT_EQ(line, "end\r");
  EXPECT_EQ(b.take_rest(line), Status::Closed);
}

TEST(LineBuffer, LimitCountsTheLineWithoutItsLineFeed) {
  struct Case {
    std::string bytes;
    std::optional<Status> status;
  };
  // With a limit of 4, "1234" is still undecided, while "12345" is refused at once without waiting
  // for a line feed.
  const Case cases[] = {
      {"1234\n", Status::Line},
      {"1234\r\n", Status::TooLong},  // the carriage return counts until the line is taken
      {"12345\n", Status::TooLong},
      {"1234", std::nullopt},
      {"12345", Status::TooLong},
  };
  for (const auto& c : cases) {
    LineBuffer b;
    std::string line;
    b.append(c.bytes);
    EXPECT_EQ(b.take(line, 4), c.status) << c.bytes;
  }
}

TEST(LineBuffer, ManyLinesThroughOneBuffer) {
  LineBuffer b;
  std::string line;
  std::string burst;
  for (int i = 0; i < 5000; ++i) burst += std::to_string(i) + "\n";
  // The cut falls inside a line: 3890 bytes hold 0 to 999, then 777 five-byte lines leave two
  // bytes, the "17" of 1777.
  b.append(burst.substr(0, 7777));
  int next = 0;
  while (b.take(line, 100) == Status::Line) EXPECT_EQ(line, std::to_string(next++));
  b.append(burst.substr(7777));
  while (b.take(line, 100) == Status::Line) EXPECT_EQ(line, std::to_string(next++));
  EXPECT_EQ(next, 5000);
  EXPECT_EQ(b.take_rest(line), Status::Closed);
}

struct Read {
  std::vector<std::string> lines;
  Status last = Status::Line;
  std::size_t received = 0;
};

// Both coroutines capture locals by reference, which holds because io.run() returns only when they
// have finished.
Read read_all(const std::string& sent, std::size_t limit) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  Read out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(a, asio::buffer(sent), asio::use_awaitable);
        // Closing the sending side lets the reader see the end of the stream; otherwise its last
        // next() would keep waiting.
        a.shutdown(Socket::shutdown_send);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        LineReader<Socket> reader(b);
        std::string line;
        for (;;) {
          auto status = co_await reader.next(line, limit);
          // ASSERT_TRUE would expand to a plain return, which a coroutine does not allow, so a
          // failure is recorded and the loop left by hand.
          EXPECT_TRUE(status.ok());
          if (!status.ok()) break;
          out.last = *status;
          if (*status != Status::Line) break;
          out.lines.push_back(line);
        }
        out.received = reader.received();
      },
      asio::detached);
  io.run();
  return out;
}

TEST(LineReader, ReadsLinesFromAStreamUntilItEnds) {
  std::string big(20000, 'x');
  Read r = read_all("one\r\n\n" + big + "\nlast", kernel::line_reader::kUnlimited);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "", big, "last"}));
  EXPECT_EQ(r.last, Status::Closed);
  // received counts raw bytes, line ends included: 6 for "one\r\n\n" and 5 for "\nlast".
  EXPECT_EQ(r.received, 6 + big.size() + 5);
}

TEST(LineReader, StopsAtALineOverTheLimit) {
  // The long line has no line feed, so TooLong must come from its length alone, and its text is
  // not added to lines.
  Read r = read_all("ok\n" + std::string(10000, 'y'), 4096);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"ok"}));
  EXPECT_EQ(r.last, Status::TooLong);
}

}  // namespace
