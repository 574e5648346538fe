/*
 * Drives Reader and Writer over streams held in memory and checks the bytes, the error texts and
 * often the number of reads. The first tests feed a Reader from a fixed list of chunks and run one
 * coroutine at a time through `run`, so timing plays no part. A Writer over a recording stream
 * leaves its effects in a log the test keeps. The later tests use the two ends of `memory_pair`,
 * where a read can wait, be cancelled or meet a write from another thread.
 */
#include "kernel/src/stream.hpp"

#include "kernel/src/messages/messages.hpp"
#include "kernel/src/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <random>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace kernel::stream;
using kernel::messages::StreamKind;

// Runs one coroutine to its end on `io` and returns its value.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> work) {
  // A context that has run out of work stays stopped, and running it again would return at once;
  // restarting lets several calls share one `io`. The work must be able to finish by itself, since
  // `out` is read as soon as the context runs dry.
  io.restart();
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); },
      [](std::exception_ptr e) {
        // Rethrown here, the exception leaves `io.run()` and reaches the test before the empty
        // `out` is read.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

template <typename T>
T run(asio::awaitable<T> work) {
  // A context of its own is enough for the scripted and recording streams, which are built without
  // an executor.
  asio::io_context io;
  return run(io, std::move(work));
}

Bytes frame_of(std::uint64_t kind, Bytes body) {
  return kernel::frame::write_frame(kind, body).value();
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Scripted {
  std::shared_ptr<const std::size_t> reads;
  Reader reader;
};

Scripted scripted(std::vector<Bytes> chunks, std::optional<kernel::Error> end = {}) {
  auto s = std::make_unique<ScriptedRecv>(std::move(chunks), std::move(end));
  // The counter is shared with the stream and has to be taken before the stream moves into the
  // Reader.
  auto reads = s->reads();
  return {reads, Reader::from_stream(std::move(s))};
}

TEST(Reader, OneFrameThenCleanEndEveryTime) {
  auto [reads, reader] = scripted({frame_of(8, {0xa0})});
  auto f = run(reader.next());
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ((*f)->kind, 8u);
  EXPECT_EQ((*f)->body, Bytes{0xa0});
  // The end is remembered: asking again repeats the answer without touching the stream, and
  // `next_bytes` below agrees with `next`.
  for (int i = 0; i < 3; ++i) {
    auto end = run(reader.next());
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value());
  }
  EXPECT_EQ(*reads, 2u);  // the frame, then the end; nothing after it
  auto bytes = run(reader.next_bytes());
  ASSERT_TRUE(bytes.ok());
  EXPECT_FALSE(bytes->has_value());
  EXPECT_EQ(*reads, 2u);
}

TEST(Reader, EndInsideAFrameIsAnError) {
  const Bytes f = frame_of(3, {0xa1, 0x01, 0x02});
  // The whole frame is 5 bytes: length 3, kind 3 and three body bytes. The cut leaves one body
  // byte, and the error counts all 3 bytes, header included.
  auto [reads, reader] = scripted({Bytes(f.begin(), f.begin() + 3)});
  auto r = run(reader.next());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "proud skončil uprostřed rámce (3 B navíc)");
  EXPECT_EQ(reader.buffered(), 3u);  // the bytes stay after an error
  EXPECT_FALSE(run(reader.next()).ok());
}

TEST(Reader, SeveralFramesInOneRead) {
  const Bytes a = frame_of(1, {0xa0}), b = frame_of(2, Bytes(40000, 1)), c = frame_of(3, {});
  // The frames take 3, 2 and 3 bytes, so one read brings all three. `next` must serve the later
  // ones from its buffer before it reads again.
  auto [reads, reader] = scripted({concat({a, c, a})});
  for (std::uint64_t kind : {1, 3, 1}) {
    auto f = run(reader.next());
    ASSERT_TRUE(f.ok() && f->has_value());
    EXPECT_EQ((*f)->kind, kind);
  }
  EXPECT_EQ(*reads, 1u);
  EXPECT_EQ(reader.buffered(), 0u);

  // Frames straddling reads of 16 KiB: a large one between small ones.
  auto [reads2, big] = scripted({concat({a, b, c, a})});
  // The large frame needs three reads of up to 16384 bytes, and the third also brings the two
  // small frames behind it, which must be kept for the following calls.
  for (std::uint64_t kind : {1, 2, 3, 1}) {
    auto f = run(big.next());
    ASSERT_TRUE(f.ok() && f->has_value());
    EXPECT_EQ((*f)->kind, kind);
    if (kind == 2) {
      EXPECT_EQ((*f)->body, Bytes(40000, 1));
    }
  }
  EXPECT_FALSE(run(big.next())->has_value());
}

TEST(Reader, FrameDeliveredOneBytePerRead) {
  const Bytes f = frame_of(300, Bytes(200, 0x42));
  std::vector<Bytes> chunks;
  // One byte per chunk splits even the header numbers: length 200 and kind 300 both exceed 63, the
  // most a one-byte number holds. An incomplete header must mean "read more", not an error.
  for (auto byte : f) chunks.push_back({byte});
  auto [reads, reader] = scripted(chunks);
  auto got = run(reader.next());
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->kind, 300u);
  EXPECT_EQ((*got)->body, Bytes(200, 0x42));
  EXPECT_EQ(*reads, f.size());
  EXPECT_FALSE(run(reader.next())->has_value());
}

TEST(Reader, OversizedFrameFailsOnceItsLengthArrives) {
  // 2097152 announced; the stream sends nothing more and would not end.
  auto [reads, reader] = scripted({{0x80, 0x20}, {0x00, 0x00}, Bytes(100, 0)});
  // The leading 0x80 marks a four-byte number, and 0x00200000 is 2097152. The second read
  // completes it, so the error comes before the third chunk is asked for.
  auto r = run(reader.next());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "rámec hlásí tělo 2097152 B, mez je 1048576 B");
  EXPECT_EQ(*reads, 2u);
}

TEST(Reader, FrameExactlyAtTheLimitIsRead) {
  const Bytes f = frame_of(5, Bytes(kernel::frame::kBodyLimit, 3));
  auto [reads, reader] = scripted({f});
  auto got = run(reader.next());
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->body.size(), kernel::frame::kBodyLimit);
  // 64 full reads are exactly the 1048576 body bytes; the header pushes the frame past that, so
  // rounding up gives 65.
  EXPECT_EQ(*reads, (f.size() + kReadChunk - 1) / kReadChunk);  // reads of at most 16 KiB
}

TEST(Reader, RefillRefusesToBufferBeyondTheLargestFrame) {
  std::vector<Bytes> chunks(70, Bytes(kReadChunk, 0));
  auto [reads, reader] = scripted(chunks);
  // Only `refill` is called, so no frame is taken out and the buffer just grows. 64 chunks equal
  // the body limit and leave no room for a header, so a 65th is still read. The error then names
  // 65 * 16384 = 1064960 bytes, and the last five chunks stay unread.
  kernel::Result<bool> r = true;
  while (r.ok()) r = run(reader.refill());
  EXPECT_EQ(r.error().full(), "proud poslal 1064960 B bez celého rámce");
  EXPECT_EQ(*reads, 65u);
}

TEST(Reader, TransportErrorsGetTheirContext) {
  const Bytes f = frame_of(1, {0xa0});
  auto [reads, reader] =
      scripted({f, Bytes(f.begin(), f.begin() + 2)}, kernel::Error("spojení ztraceno"));
  EXPECT_TRUE(run(reader.next())->has_value());
  // This call buffers 2 of the frame's 3 bytes before the transport fails. The failure is reported
  // as such, not as an end inside a frame, and the two bytes stay.
  auto r = run(reader.next());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "čtení proudu: spojení ztraceno");
  EXPECT_EQ(reader.buffered(), 2u);
}

TEST(Receive, StreamKinds) {
  // The top two bits of the first byte give the number's size, so {0x40, 0x01} is a two-byte 1 and
  // means Control too. A complete number without a kind, such as 0, 5 or the four-byte 256, is no
  // error: `receive` succeeds with an empty kind and has consumed the bytes.
  const std::pair<Bytes, std::optional<StreamKind>> cases[] = {
      {{0x01}, StreamKind::Control},       {{0x40, 0x01}, StreamKind::Control},
      {{0x02}, StreamKind::Conversation},  {{0x03}, StreamKind::Documents},
      {{0x04}, StreamKind::Preview},       {{0x00}, std::nullopt},
      {{0x05}, std::nullopt},              {{0x80, 0x00, 0x01, 0x00}, std::nullopt},
  };
  for (const auto& [bytes, kind] : cases) {
    auto r = run(Reader::receive(std::make_unique<ScriptedRecv>(std::vector<Bytes>{bytes})));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, kind) << kernel::frame::to_hex(bytes);
    EXPECT_EQ(r->reader.buffered(), 0u);
  }
}

TEST(Receive, KindAndFirstFrameInOneRead) {
  auto s = std::make_unique<ScriptedRecv>(std::vector<Bytes>{concat({{0x01}, frame_of(1, {0xa0})})});
  auto reads = s->reads();
  auto r = run(Reader::receive(std::move(s)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->kind, StreamKind::Control);
  // Bytes that arrived together with the kind must pass into the returned Reader, or this frame
  // would be lost.
  auto f = run(r->reader.next());
  ASSERT_TRUE(f.ok() && f->has_value());
  EXPECT_EQ((*f)->kind, 1u);
  EXPECT_EQ(*reads, 1u);
}

TEST(Receive, EndBeforeTheKindIsComplete) {
  // No bytes at all and two bytes of a four-byte kind end in the same error.
  for (const auto& chunks : {std::vector<Bytes>{}, std::vector<Bytes>{{0x80}, {0x00}}}) {
    auto r = run(Reader::receive(std::make_unique<ScriptedRecv>(chunks)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "proud skončil dřív, než dorazil jeho typ");
  }
  // A transport failure before the kind keeps its own text instead of passing for an early end.
  auto r = run(Reader::receive(
      std::make_unique<ScriptedRecv>(std::vector<Bytes>{}, kernel::Error("reset"))));
  EXPECT_EQ(r.error().full(), "čtení proudu: reset");
}

TEST(Reader, RawBytesAfterTheLastFrameComeFirst) {
  auto [reads, reader] = scripted({concat({frame_of(1, {0xa0}), {9, 8, 7}}), {6, 5}});
  EXPECT_TRUE(run(reader.next())->has_value());
  auto first = run(reader.next_bytes());
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(**first, (Bytes{9, 8, 7}));
  // The rest of the buffer came out without a read. {6, 5} takes the second read and the end the
  // third; asking once more adds none.
  EXPECT_EQ(*reads, 1u);
  auto second = run(reader.next_bytes());
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ(**second, (Bytes{6, 5}));
  EXPECT_FALSE(run(reader.next_bytes())->has_value());
  EXPECT_FALSE(run(reader.next_bytes())->has_value());
  EXPECT_EQ(*reads, 3u);
}

TEST(Reader, LentBytesAreWhatNextBytesWouldCopy) {
  auto [reads, reader] = scripted({concat({frame_of(1, {0xa0}), {9, 8, 7}}), {6, 5}});
  EXPECT_TRUE(run(reader.next())->has_value());
  auto first = run(reader.next_view());
  ASSERT_TRUE(first.ok() && first->has_value());
  // A view owns no bytes, so they are copied before the next call on the Reader. Lent bytes
  // already count as taken, hence the 0 below.
  EXPECT_EQ(Bytes((*first)->begin(), (*first)->end()), (Bytes{9, 8, 7}));
  EXPECT_EQ(reader.buffered(), 0u);
  auto second = run(reader.next_view());
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ(Bytes((*second)->begin(), (*second)->end()), (Bytes{6, 5}));
  EXPECT_FALSE(run(reader.next_view())->has_value());
  EXPECT_EQ(*reads, 3u);
}

TEST(Writer, PassesBytesAndAddsContextToFailures) {
  auto s = std::make_unique<RecordingSend>();
  // The shared log stays readable and changeable after the stream has moved into the Writer.
  auto log = s->log();
  Writer w(std::move(s));
  const Bytes f = frame_of(8, {0xa0});
  EXPECT_TRUE(run(w.send(f)).ok());
  EXPECT_TRUE(run(w.send_raw(Bytes{1, 2})).ok());
  EXPECT_TRUE(w.set_priority(30).ok());
  EXPECT_TRUE(run(w.finish()).ok());
  EXPECT_EQ(log->written, concat({f, {1, 2}}));
  EXPECT_EQ(log->priority, 30);
  EXPECT_TRUE(log->finished);
  EXPECT_EQ(run(w.finish()).error().full(), "uzavření proudu: proud je už ukončený");

  // The same cause now fails every call, and the prefix tells which step it was. The switch also
  // outranks the earlier finish, whose own message no longer appears.
  log->fail = true;
  EXPECT_EQ(run(w.send(f)).error().full(), "zápis rámce: proud byl zrušen");
  EXPECT_EQ(run(w.send_raw(f)).error().full(), "zápis bajtů: proud byl zrušen");
  EXPECT_EQ(run(w.finish()).error().full(), "uzavření proudu: proud byl zrušen");
  EXPECT_FALSE(w.set_priority(10).ok());
}

// ---- The in-memory pair, with real waiting ----

TEST(MemoryPair, FramesBothWaysWhileTheReaderWaits) {
  asio::io_context io;
  auto [client, server] = memory_pair(io.get_executor());
  std::vector<std::uint64_t> seen;
  std::optional<StreamKind> kind;
  bool clean_end = false;

  // The server side waits first, then the client writes in several steps.
  asio::co_spawn(
      io,
      [&, recv = std::move(server.recv)]() mutable -> asio::awaitable<void> {
        // `co_spawn` keeps the closure, and with it the captured half, until the coroutine ends;
        // moving the half out is why the lambda is `mutable`.
        auto r = co_await Reader::receive(std::move(recv));
        EXPECT_TRUE(r.ok());
        kind = r->kind;
        for (;;) {
          auto f = co_await r->reader.next();
          EXPECT_TRUE(f.ok());
          // An empty result is the clean end that the writer's `finish` causes; without it this
          // loop would go on waiting.
          if (!f->has_value()) break;
          seen.push_back((*f)->kind);
        }
        clean_end = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&, send = std::move(client.send)]() mutable -> asio::awaitable<void> {
        Writer w(std::move(send));
        auto ex = co_await asio::this_coro::executor;
        const Bytes stream_kind{0x01};
        {
          auto done = co_await w.send_raw(stream_kind);
          EXPECT_TRUE(done.ok());
        }
        const Bytes f = frame_of(7, Bytes(30000, 1));
        // The header makes the frame a little longer than 30000 bytes, so it goes out as three
        // slices of 10000 and a short last one.
        for (std::size_t i = 0; i < f.size(); i += 10000) {
          {
            auto done = co_await w.send_raw(std::span(f).subspan(i, std::min<std::size_t>(10000, f.size() - i)));
            EXPECT_TRUE(done.ok());
          }
          // Posting queues the rest of this coroutine behind work that is ready, so on the single
          // thread the reader gets a turn with only part of the frame there.
          co_await asio::post(ex, asio::use_awaitable);
        }
        {
          const Bytes ping = frame_of(9, Bytes{0xa0});
          auto done = co_await w.send(ping);
          EXPECT_TRUE(done.ok());
        }
        {
          auto done = co_await w.finish();
          EXPECT_TRUE(done.ok());
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(kind, StreamKind::Control);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{7, 9}));
  EXPECT_TRUE(clean_end);
}

TEST(MemoryPair, AbandonedNextLosesNoBytes) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [a, b] = memory_pair(io.get_executor());
  Writer w(std::move(a.send));
  Reader r = Reader::from_stream(std::move(b.recv));
  const Bytes f = frame_of(4, Bytes(100, 2));
  std::optional<Frame> got;
  int timeouts = 0;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        // Half a frame, then a wait that loses its race against a timer.
        {
          auto done = co_await w.send_raw(std::span(f).first(50));
          EXPECT_TRUE(done.ok());
        }
        // The second round also covers a wait started after a cancelled one.
        for (int i = 0; i < 2; ++i) {
          t.expires_after(std::chrono::milliseconds(5));
          // When the timer wins, `||` cancels `next`, waits for it to stop and gives index 1. The
          // first 50 bytes must survive that, wherever they are held, because the second half
          // alone would not make a frame.
          auto winner = co_await (r.next() || t.async_wait(asio::use_awaitable));
          if (winner.index() == 1) ++timeouts;
        }
        {
          auto done = co_await w.send_raw(std::span(f).subspan(50));
          EXPECT_TRUE(done.ok());
        }
        auto next = co_await r.next();
        EXPECT_TRUE(next.ok());
        if (next.ok()) got = std::move(*next);
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_EQ(timeouts, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, 4u);
  EXPECT_EQ(got->body, Bytes(100, 2));
}

// The run time's select sees a cancelled memory-stream read as a cancellation,
// not as a failure of the stream.
TEST(MemoryPair, NextLosingASelectIsACancellation) {
  kernel::runtime::Runtime rt(2);
  rt.run();
  auto [a, b] = memory_pair(rt.executor());
  Writer w(std::move(a.send));
  Reader r = Reader::from_stream(std::move(b.recv));
  // The lambda is called on the spot and its coroutine reaches the captures through the closure.
  // That temporary lives to the end of this statement, which is long enough because `block_on`
  // waits for the result.
  auto got = rt.block_on([&]() -> asio::awaitable<std::optional<Frame>> {
    auto [frame, slept] = co_await kernel::runtime::select(
        r.next(), kernel::runtime::sleep_for(std::chrono::milliseconds(5)));
    EXPECT_FALSE(frame);
    EXPECT_TRUE(slept);
    const Bytes f = frame_of(6, Bytes{1});
    // The stream must still work after the cancelled read; had the cancellation been kept as an
    // error or an end, this frame would not arrive.
    auto sent = co_await w.send(f);
    EXPECT_TRUE(sent.ok());
    auto next = co_await r.next();
    co_return next.ok() ? std::move(*next) : std::nullopt;
  }());
  rt.stop();
  rt.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, 6u);
}

// A read cancelled while it waited, then a frame written from another thread
// just as the next read starts: that read must see it. Each round the write
// lands at another moment, so some land between the read's look at the empty
// buffer and its wait; a wake-up lost there leaves the frame unread.
TEST(MemoryPair, WriteRacingTheReadAfterACancelledOneIsSeen) {
  kernel::runtime::Runtime rt(2);
  rt.run();
  auto [a, b] = memory_pair(rt.executor());
  Writer w(std::move(a.send));
  Reader r = Reader::from_stream(std::move(b.recv));
  constexpr int kRounds = 3000;
  std::atomic<int> go{0};
  std::thread writer([&] {
    asio::io_context io;
    std::minstd_rand coin(7);
    for (int i = 1; i <= kRounds; ++i) {
      // Waits until the reader opens round i; the acquire load pairs with the release store on the
      // reader's side.
      while (go.load(std::memory_order_acquire) < i) {
      }
      // A delay of 0 to 1999 turns shifts the moment of the write. The empty asm statement keeps
      // the compiler from dropping the loop, and the fixed seed repeats the same delays in each
      // run.
      for (unsigned spin = coin() % 2000; spin > 0; --spin) asm volatile("");
      // A separate context makes the send run on this thread instead of the Runtime's threads.
      if (!run(io, w.send(frame_of(i, Bytes{1}))).ok()) return;
    }
  });
  int read = 0;
  rt.block_on([&]() -> asio::awaitable<void> {
    for (int i = 1; i <= kRounds; ++i) {
      // The read waits on the empty stream and loses the race.
      auto [frame, slept] = co_await kernel::runtime::select(r.next(), kernel::runtime::sleep_for({}));
      EXPECT_FALSE(frame);
      EXPECT_TRUE(slept);
      // Opened only after the cancelled read has ended, so this round's frame can reach only the
      // read below.
      go.store(i, std::memory_order_release);
      auto got = co_await kernel::runtime::with_timeout(r.next(), std::chrono::seconds(5));
      // Three outcomes count as a loss: the timeout, an error of the stream and a clean end. The
      // timeout turns a lost wake-up into a failed round instead of a hang.
      if (!got || !got->ok() || !got->value()) {
        ADD_FAILURE() << "round " << i << ": the frame was not read";
        break;
      }
      EXPECT_EQ(got->value()->kind, static_cast<std::uint64_t>(i));
      ++read;
    }
  }());
  go.store(kRounds, std::memory_order_release);  // lets the writer finish after a failed round
  writer.join();
  rt.stop();
  rt.join();
  EXPECT_EQ(read, kRounds);
}

TEST(MemoryPair, DroppedHalvesEndOrRefuse) {
  asio::io_context io;
  auto [a, b] = memory_pair(io.get_executor());
  {
    Writer w(std::move(a.send));
    EXPECT_TRUE(run(io, w.send(frame_of(1, {0xa0}))).ok());
  }  // dropping the send half ends the direction
  Reader r = Reader::from_stream(std::move(b.recv));
  // The frame sent before the drop is still delivered; the end comes after it.
  EXPECT_TRUE(run(io, r.next())->has_value());
  EXPECT_FALSE(run(io, r.next())->has_value());

  b.send->set_priority(0).value();
  // With its reader gone the other direction refuses a write, yet it can still be finished once.
  // After that a second finish and a change of priority both fail.
  a.recv.reset();
  Writer back(std::move(b.send));
  EXPECT_EQ(run(io, back.send(Bytes{1})).error().full(), "zápis rámce: proud byl zavřen");
  EXPECT_TRUE(run(io, back.finish()).ok());
  EXPECT_EQ(run(io, back.finish()).error().full(), "uzavření proudu: proud je už ukončený");
  EXPECT_FALSE(back.set_priority(0).ok());
}

TEST(MemoryPair, WorksAcrossThreads) {
  asio::io_context io;
  auto [a, b] = memory_pair(io.get_executor());
  constexpr int kFrames = 2000;
  int received = 0;
  asio::co_spawn(
      io,
      [&, recv = std::move(b.recv)]() mutable -> asio::awaitable<void> {
        Reader r = Reader::from_stream(std::move(recv));
        for (;;) {
          auto f = co_await r.next();
          EXPECT_TRUE(f.ok());
          if (!f.ok() || !f->has_value()) break;
          // Kinds run from 1 to 2000 in order, so each must be one above the count so far; a lost,
          // repeated or swapped frame shows here.
          EXPECT_EQ((*f)->kind, static_cast<std::uint64_t>(received + 1));
          ++received;
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&, send = std::move(a.send)]() mutable -> asio::awaitable<void> {
        Writer w(std::move(send));
        auto ex = co_await asio::this_coro::executor;
        for (int i = 1; i <= kFrames; ++i) {
          {
            // Body sizes cycle through 0 to 49, so empty bodies occur too.
            auto done = co_await w.send(frame_of(i, Bytes(i % 50, 1)));
            EXPECT_TRUE(done.ok());
          }
          if (i % 7 == 0) co_await asio::post(ex, asio::use_awaitable);
        }
        {
          auto done = co_await w.finish();
          EXPECT_TRUE(done.ok());
        }
      },
      asio::detached);
  // Both coroutines are queued before either thread runs the context, so it has work from the
  // start, and reader and writer may then run at the same moment. `received` needs no lock: only
  // the reader coroutine changes it, and the check follows the join.
  std::thread other([&] { io.run(); });
  io.run();
  other.join();
  EXPECT_EQ(received, kFrames);
}

}  // namespace
