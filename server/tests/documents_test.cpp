/*
 * Tests a Scanner, which keeps a hash tree of a working directory and serves it over a stream: the
 * far end names the root it knows, lists nodes, downloads in chunks, writes, creates folders and
 * deletes. Client plays that end over an in-memory pair, while the serving coroutine runs beside
 * the test. Answers follow the order of the requests, but a change can put a MirrorChanged between
 * them, and a test has to take it off the stream before the next answer. A write goes through a
 * temporary file and names the hash last seen, which is compared again before the document is
 * replaced.
 */
#include "server/src/documents.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using kernel::messages::DocumentMsg;
using kernel::mirror::Hash;
using server::documents::Scanner;
using M = DocumentMsg;

namespace {

using tarvo_test::TempDir;

using tarvo_test::write;

using tarvo_test::read;

// Writes the text to a scratch file and lets the mirror's own file_hash read it, so expected
// hashes follow the same rules as those in the tree. The result is unwrapped unchecked, so it
// suits only input that can be hashed.
Hash content_hash(std::string_view s) {
  TempDir t;
  write(t.path() / "x", s);
  return *kernel::mirror::file_hash(t.path() / "x");
}

kernel::messages::Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

/// Everything below a directory: relative path → content (links shown as "-> target").
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // The iterator does not descend into linked directories. The link test comes first because
  // is_regular_file follows links: a link to a file would otherwise be recorded with its target's
  // content. Whatever is neither link nor file, a FIFO too, is recorded like a directory.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = read(it->path());
    else out[rel] = "<dir>";
  }
  return out;
}

/// The Client's end of a Documents stream served by a scanner.
class Client {
 public:
  // The serving coroutine gets all it needs as parameters, which live in its own frame, so it does
  // not depend on this object. Its result goes to the shared done, which stays valid even if the
  // Client is destroyed before the service ends.
  Client(Scanner scanner, asio::any_io_executor ex) {
    auto [client, server] = kernel::stream::memory_pair(ex);
    reader_.emplace(kernel::stream::Reader::from_stream(std::move(client.recv)));
    writer_.emplace(std::move(client.send));
    auto done = done_;
    asio::co_spawn(
        asio::make_strand(ex),
        [](Scanner s, kernel::byte_stream::Duplex d,
           std::shared_ptr<std::optional<kernel::Result<void>>> done) -> asio::awaitable<void> {
          auto r = co_await s.serve(kernel::stream::Reader::from_stream(std::move(d.recv)),
                                    kernel::stream::Writer(std::move(d.send)));
          done->emplace(std::move(r));
        }(std::move(scanner), std::move(server), done),
        asio::detached);
  }

  asio::awaitable<void> send(M m) {
    auto f = m.to_frame();
    EXPECT_TRUE(f.ok());
    auto r = co_await writer_->send(*f);
    EXPECT_TRUE(r.ok());
  }
  asio::awaitable<void> send_raw_frame(std::uint64_t kind, kernel::messages::Bytes body) {
    auto f = kernel::frame::write_frame(kind, body);
    auto r = co_await writer_->send(*f);
    EXPECT_TRUE(r.ok());
  }
  /// The next message, or nothing within `wait`.
  asio::awaitable<std::optional<M>> recv(kernel::runtime::Duration wait = 5s) {
    // A timeout, a read error and the end of the stream all come back as nothing; how the service
    // ended is told by ended(). The layers are opened in that order: the optional of the timeout,
    // the Result of the read, then the optional of the frame.
    auto f = co_await kernel::runtime::with_timeout(next(), wait);
    if (!f || !f->ok() || !f->value()) co_return std::nullopt;
    auto m = M::from_body((*f)->value().kind, (*f)->value().body);
    EXPECT_TRUE(m.ok());
    co_return std::move(m).value();
  }
  /// Sends and expects exactly one reply.
  asio::awaitable<M> ask(M m) {
    co_await send(m);
    // Takes the next message, whatever it is. A MirrorChanged still waiting would be mistaken for
    // the reply, so it has to be received before the next question. Without a reply a default
    // message is returned, and the test runs on.
    auto r = co_await recv();
    EXPECT_TRUE(r.has_value());
    co_return r.value_or(M{});
  }
  /// Waits until everything sent so far has been handled (one round trip).
  asio::awaitable<void> sync() {
    // Requests are handled in order, so the answer to this hello shows that those before it are
    // done. It names a root other than the current one, which makes the answer a MirrorChanged and
    // leaves tree and files untouched.
    M hello = M::MirrorHello{Hash{}};
    auto r = co_await ask(std::move(hello));
    EXPECT_NE(r.get_if<M::MirrorChanged>(), nullptr) << r.debug();
  }
  void close() { writer_.reset(); }
  asio::awaitable<kernel::Result<std::optional<kernel::stream::Frame>>> next() {
    return reader_->next();
  }
  /// How the service ended (waits up to 20 s).
  asio::awaitable<kernel::Result<void>> ended() {
    for (int i = 0; i < 2000 && !done_->has_value(); ++i) co_await kernel::runtime::sleep_for(10ms);
    co_return done_->value_or(kernel::Error("neskončil"));
  }

 private:
  std::optional<kernel::stream::Reader> reader_;
  std::optional<kernel::stream::Writer> writer_;
  std::shared_ptr<std::optional<kernel::Result<void>>> done_ =
      std::make_shared<std::optional<kernel::Result<void>>>();
};

M::DocWriteResult result_of(const M& m) {
  const auto* r = m.get_if<M::DocWriteResult>();
  EXPECT_NE(r, nullptr) << m.debug();
  // 999 is no code these tests expect, so after a message of the wrong kind the checks that follow
  // fail as well, instead of a null pointer being read.
  return r ? *r : M::DocWriteResult{999, "", {}};
}

M::DocError error_of(const M& m) {
  const auto* r = m.get_if<M::DocError>();
  EXPECT_NE(r, nullptr) << m.debug();
  return r ? *r : M::DocError{999, ""};
}

class Documents : public testing::Test {
 protected:
  Scanner make() {
    auto s = Scanner::build(kernel::mirror::Settings::with_defaults(dir.path()));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().full());
    return std::move(s).value();
  }
  template <typename F>
  void run(F body) {
    // The body is a parameter and so lives in the outer coroutine's frame; its captures must last
    // until the inner coroutine has finished. Bodies use EXPECT and not ASSERT, because ASSERT
    // expands to a plain return, which a coroutine may not contain.
    rt.block_on([](F body, asio::any_io_executor ex) -> asio::awaitable<void> {
      co_await body(ex);
    }(std::move(body), rt.executor()));
  }

  // Declared before the runtime and therefore destroyed after it, so the directory is still there
  // while the runtime shuts down.
  TempDir dir;
  kernel::runtime::Runtime rt{2};
};

}  // namespace

TEST_F(Documents, ScannerPublishesOnlyChangesAndOnlyToWatchers) {
  write(dir.path() / "a.md", "hello\n");
  auto s = make();
  run([&](asio::any_io_executor) -> asio::awaitable<void> {
    tarvo_test::LogCapture log;
    auto first = co_await s.root_hash();
    // A fixed value for a tree with a single document. It catches a change in the way the tree is
    // hashed, which would go unseen where both sides of a comparison are computed by the same
    // code.
    EXPECT_EQ(kernel::frame::to_hex(first),
              "5fcdeca8fd42dbc1440d8288e720aff7439fd63f0e12a99976586165013e461c");
    auto got2 = co_await s.recompute();
    EXPECT_EQ(*got2, false);

    // No receiver: the send is refused, so every rescan reports the change again.
    write(dir.path() / "b.md", "b");
    auto got3 = co_await s.recompute();
    EXPECT_EQ(*got3, true);
    auto got4 = co_await s.recompute();
    EXPECT_EQ(*got4, true);
    auto second = co_await s.root_hash();
    EXPECT_NE(second, first);

    auto rx = s.watch();
    EXPECT_FALSE(rx.has_changed());  // not woken for the value held when subscribing
    // The channel still holds the root of the first scan, although root_hash() already gives the
    // new one. A rescan reports a change against the channel's value, so the next one returns true
    // although the disk is as before, and this time the value gets through.
    EXPECT_EQ(rx.borrow(), first);
    auto got6 = co_await s.recompute();
    EXPECT_EQ(*got6, true);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow_and_update(), second);
    auto got7 = co_await s.recompute();
    EXPECT_EQ(*got7, false);
    EXPECT_FALSE(rx.has_changed());

    // A failed rescan keeps the channel and is reported.
    fs::remove_all(dir.path());
    auto failed = co_await s.recompute();
    EXPECT_FALSE(failed.ok());
    auto got9 = co_await s.root_hash();
    EXPECT_EQ(got9, second);
    EXPECT_FALSE(rx.has_changed());
  });
  auto bad = Scanner::build(kernel::mirror::Settings::with_defaults(dir.path() / "none"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().full(), testing::StartsWith("první sken Pracovního adresáře: čtení adresáře "));
}

TEST_F(Documents, OnlyTheFirstScanSaysWhereTheExcludedListIsSet) {
  auto settings = kernel::mirror::Settings::with_defaults(dir.path());
  settings.excluded_at = "v konfiguraci /etc/tarvo.json";
  auto s = Scanner::build(settings);
  ASSERT_TRUE(s.ok()) << s.error().full();
  // Its rescans' warnings stay as they were.
  EXPECT_EQ(s->settings().excluded_at, "");
  EXPECT_EQ(s->settings(), kernel::mirror::Settings::with_defaults(dir.path()));
}

TEST_F(Documents, RescanTaskRunsAtOnceAndLogsFailures) {
  auto s = make();
  write(dir.path() / "new.md", "x");  // after the first scan
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    tarvo_test::LogCapture log;
    // Subscribed before the loop starts: a receiver taken after the first tick would begin with
    // the new root and would not be woken for it.
    auto rx = s.watch();
    // An hour's period: a change seen within the generous bound came from
    // the first tick, however loaded the machine.
    asio::co_spawn(asio::make_strand(ex), Scanner::run_loop(s, 3600), asio::detached);
    auto got10 = co_await kernel::runtime::with_timeout(rx.changed(), 30s);
    EXPECT_TRUE(got10);  // the first tick is immediate
    // The loop logs the change after it has published it.
    for (int i = 0; i < 2000 && !log.contains("debug documents: zrcadlo se změnilo"); ++i)
      co_await kernel::runtime::sleep_for(10ms);
    EXPECT_TRUE(log.contains("debug documents: zrcadlo se změnilo"));
    // The shortest period (a second): its later ticks rescan, and each
    // failure is logged.
    fs::remove_all(dir.path());
    asio::co_spawn(asio::make_strand(ex), Scanner::run_loop(s, 0), asio::detached);
    // One failure could come from the immediate first tick alone; the second shows that later
    // ticks scan again. The loop started earlier still runs, but its next tick is an hour away and
    // adds nothing. 600 waits of 50 ms allow 30 s.
    for (int i = 0; i < 600 && log.count("documents: sken selhal: čtení adresáře") < 2; ++i)
      co_await kernel::runtime::sleep_for(50ms);
    EXPECT_GE(log.count("warning documents: sken selhal: čtení adresáře "), 2u);
  });
}

TEST_F(Documents, ANameThatIsNotUtf8IsWarnedOfOnceOverRescans) {
  write(dir.path() / "ok.md", "x");
  write(dir.path() / "bad\xff.md", "x");
  tarvo_test::LogCapture log;
  auto s = make();
  run([&](asio::any_io_executor) -> asio::awaitable<void> {
    // The byte 0xff cannot occur in UTF-8. make() has scanned once already, so these three rescans
    // bring the scans that meet the bad name to four, against one warning.
    for (int i = 0; i < 3; ++i) {
      auto r = co_await s.recompute();
      EXPECT_TRUE(r.ok());
    }
  });
  EXPECT_EQ(log.count("warning mirror: vynecháno 1 položek, jejichž název není platné UTF-8"), 1u);
}

TEST_F(Documents, HelloListingAndQuietStream) {
  write(dir.path() / "a.md", "a");
  write(dir.path() / "docs/b.md", "b");
  auto s = make();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client c(s, ex);
    // Nothing comes until something changes: the first message is the
    // answer to this hello.
    auto root = co_await s.root_hash();
    // A hello with the current root is answered by MirrorUpToDate, one with another root by
    // MirrorChanged carrying the current root.
    M q13 = M::MirrorHello{root};
    auto got13 = co_await c.ask(std::move(q13));
    EXPECT_EQ(got13, M(M::MirrorUpToDate{}));
    M q14 = M::MirrorHello{Hash{}};
    auto got14 = co_await c.ask(std::move(q14));
    EXPECT_EQ(got14, M(M::MirrorChanged{root}));

    M q15 = M::NodeRequest{"docs"};
    auto node = co_await c.ask(std::move(q15));
    const auto* n = node.get_if<M::Node>();
    EXPECT_NE(n, nullptr);
    if (n) {
      EXPECT_EQ(n->path, "docs");
      EXPECT_EQ(n->items.size(), 1u);
      if (!n->items.empty()) {
        EXPECT_EQ(n->items[0].name, "b.md");
      }
    }
    M q16 = M::NodeRequest{"nope"};
    auto got16 = co_await c.ask(std::move(q16));
    auto missing = error_of(got16);
    EXPECT_EQ(missing.code, 22u);
    EXPECT_EQ(missing.description, "uzel nope neexistuje");

    // Undecodable frames, acknowledgements and Server-only messages get no reply.
    co_await c.send_raw_frame(99, kernel::messages::Bytes(1, 0xa0));
    co_await c.send_raw_frame(1, kernel::messages::Bytes(1, 0x01));
    M q19 = M::MirrorAck{root};
    co_await c.send(std::move(q19));
    M q20 = M::DocEnd{};
    co_await c.send(std::move(q20));
    // Handled in order: a reply to any of those would come before this answer.
    M q22 = M::MirrorHello{root};
    auto got22 = co_await c.ask(std::move(q22));
    EXPECT_EQ(got22, M(M::MirrorUpToDate{}));

    c.close();
    auto got23 = co_await c.ended();
    EXPECT_TRUE(got23.ok());
  });
}

TEST_F(Documents, DownloadsInChunks) {
  std::string big(150000, 'x');
  // The pattern repeats every 26 bytes, and a chunk of 65536 is not a multiple of that (16 are
  // left over), so neighbouring chunks differ, and swapped or repeated ones show in the
  // comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  write(dir.path() / "big.md", big);
  write(dir.path() / "empty.md", "");
  write(dir.path() / "docs/a.md", "a");
  auto s = make();
  auto hash = content_hash(big);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client c(s, ex);
    M q24 = M::DocRequest{"big.md", hash, 0};
    co_await c.send(std::move(q24));
    std::string got;
    std::vector<std::uint64_t> offsets;
    for (;;) {
      auto m = co_await c.recv();
      if (!m) break;
      if (const auto* ch = m->get_if<M::DocChunk>()) {
        offsets.push_back(ch->offset);
        got.append(ch->data.begin(), ch->data.end());
        continue;
      }
      EXPECT_EQ(*m, M(M::DocEnd{hash, big.size()}));
      break;
    }
    EXPECT_EQ(got, big);
    // 150000 bytes are two full chunks of 65536 and a rest of 18928, so the chunks begin at 0,
    // 65536 and 131072.
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 65536, 131072}));

    // A download can start in the middle: from 140000 one chunk of 10000 bytes is left. The DocEnd
    // still carries the hash and size of the whole document, not of the part sent.
    M q26 = M::DocRequest{"big.md", hash, 140000};
    co_await c.send(std::move(q26));
    auto first = co_await c.recv();
    EXPECT_EQ(first->get_if<M::DocChunk>()->offset, 140000u);
    EXPECT_EQ(first->get_if<M::DocChunk>()->data.size(), 10000u);
    auto got28 = co_await c.recv();
    EXPECT_EQ(got28, M(M::DocEnd{hash, big.size()}));
    // An offset beyond the end is no error; it gives the DocEnd without a chunk. The largest, 2 to
    // the 64th minus 1, would wrap around to a small number if a length were added to it.
    for (std::uint64_t past : {std::uint64_t(999999), std::uint64_t(1) << 44, ~std::uint64_t(0)}) {
      M q29 = M::DocRequest{"big.md", hash, past};
      auto got29 = co_await c.ask(std::move(q29));
      EXPECT_EQ(got29, M(M::DocEnd{hash, big.size()})) << past;
    }
    auto empty = content_hash("");
    M q30 = M::DocRequest{"empty.md", empty, 0};
    auto got30 = co_await c.ask(std::move(q30));
    EXPECT_EQ(got30, M(M::DocEnd{empty, 0}));

    // The directory's own hash: refused by the download check (21); another hash: 20.
    M q31 = M::NodeRequest{""};
    auto top = co_await c.ask(std::move(q31));
    Hash docs{};
    for (const auto& i : top.get_if<M::Node>()->items)
      if (i.name == "docs") docs = i.hash;
    struct Case {
      std::string path;
      Hash hash;
      std::uint32_t code;
      std::string text;
    };
    // The hash is compared before the kind of the node: docs with its right hash is refused as a
    // directory, with another hash as changed. A path that is not in the tree is refused as
    // missing, whatever the hash.
    const std::vector<Case> cases = {
        {"nope.md", {}, 22, "uzel nope.md neexistuje"},
        {"big.md", {}, 20, "big.md se od výpisu změnil"},
        {"docs", docs, 21, "docs je adresář"},
        {"docs", {}, 20, "docs se od výpisu změnil"},
    };
    for (const auto& k : cases) {
      M q32 = M::DocRequest{k.path, k.hash, 0};
      auto got32 = co_await c.ask(std::move(q32));
      auto e = error_of(got32);
      EXPECT_EQ(e.code, k.code) << k.path;
      EXPECT_EQ(e.description, k.text);
    }
  });
}

TEST_F(Documents, ADocumentGoneSinceTheScanCostsOnlyItsRequest) {
  write(dir.path() / "keep.md", "keep");
  auto s = make();
  // Each case makes a document, lets it be scanned and then changes the disk behind the Scanner's
  // back, so the tree lists something that can no longer be read as that document.
  struct Case {
    std::string path;
    std::function<void()> make, change;
  };
  const auto at = [&](const char* p) { return dir.path() / p; };
  const std::vector<Case> cases = {
      {"gone.md", [&] { write(at("gone.md"), "x"); }, [&] { fs::remove(at("gone.md")); }},
      {"sub/deeper/gone.md", [&] { write(at("sub/deeper/gone.md"), "x"); },
       [&] { fs::remove_all(at("sub/deeper")); }},
      {"now-a-dir.md", [&] { write(at("now-a-dir.md"), "x"); },
       [&] {
         fs::remove(at("now-a-dir.md"));
         write(at("now-a-dir.md/inside.md"), "y");
       }},
      {"unreadable.md", [&] { write(at("unreadable.md"), "x"); },
       [&] {
         fs::remove(at("unreadable.md"));
         // Opening a FIFO for reading normally blocks until somebody opens it for writing, so a
         // plain open during the download would hold up the answer.
         ASSERT_EQ(::mkfifo(at("unreadable.md").c_str(), 0644), 0);
       }},
  };
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client c(s, ex);
    for (const auto& k : cases) {
      k.make();
      auto listed = co_await s.recompute();
      EXPECT_TRUE(listed.ok() && *listed) << k.path;
      // Its MirrorChanged, so that what follows answers the request alone.
      auto announced = co_await c.recv();
      EXPECT_TRUE(announced && announced->get_if<M::MirrorChanged>()) << k.path;
      k.change();
      M q = M::DocRequest{k.path, content_hash("x"), 0};
      auto answer = co_await c.ask(std::move(q));
      EXPECT_EQ(answer, M(M::DocError{20, fmt::format("{} se od výpisu změnil", k.path)}));
      // Rescanned at once: the stream tells the tree it now holds.
      auto changed = co_await c.recv();
      auto root = co_await s.root_hash();
      EXPECT_EQ(changed, std::optional<M>(M::MirrorChanged{root})) << k.path;
      // Compared with a mirror built afresh from the disk, so the announced root is shown to be
      // right and not merely the one the Scanner holds.
      EXPECT_EQ(root, kernel::mirror::Mirror::build(s.settings())->root_hash()) << k.path;
    }
    // The same stream still serves.
    M q = M::DocRequest{"keep.md", content_hash("keep"), 0};
    co_await c.send(std::move(q));
    auto chunk = co_await c.recv();
    EXPECT_EQ(chunk, std::optional<M>(M::DocChunk{0, bytes("keep")}));
    auto end = co_await c.recv();
    EXPECT_EQ(end, std::optional<M>(M::DocEnd{content_hash("keep"), 4}));
  });
}

TEST_F(Documents, EveryNameTheFileSystemAllowsCanBeWritten) {
  auto s = make();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client c(s, ex);
    std::string czech;
    while (czech.size() < 250) czech += "č";  // two bytes each: a cut must not split one
    // The usual temporary name adds the 12 bytes of .tarvo-write. The first name has 243 bytes and
    // so comes to exactly 255. The second would need 267, and the third, 125 letters of two bytes
    // each and .md, would need 265, so these two call for a shorter temporary name.
    const std::vector<std::string> names = {
        std::string(240, 'a') + ".md",  // fits with the usual temporary name
        std::string(252, 'b') + ".md",  // 255 B, the limit itself
        czech + ".md",
    };
    for (const auto& name : names) {
      M open = M::DocWrite{name, Hash{}, 3};
      co_await c.send(std::move(open));
      M chunk = M::DocWriteChunk{bytes("hi\n"), true};
      auto got = result_of(co_await c.ask(std::move(chunk)));
      EXPECT_EQ(got.code, 0u) << name.size() << ": " << got.description;
      EXPECT_EQ(read(dir.path() / name), "hi\n") << name.size();
      (void)co_await c.recv();  // MirrorChanged
    }
    // 253 letters and .md make 256 bytes, one above the limit. The refusal answers the DocWrite
    // itself, before a chunk is sent.
    M too_long = M::DocWrite{std::string(253, 'd') + ".md", Hash{}, 3};
    auto refused = result_of(co_await c.ask(std::move(too_long)));
    EXPECT_EQ(refused.code, 22u);
    EXPECT_EQ(refused.description, "název " + std::string(253, 'd') + ".md má 256 B, souborový systém dovoluje nejvýš 255 B");
    // No temporary file is left, and the scanner sees the written documents only.
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().filename().string().ends_with(".tarvo-write")) << e.path();
  });
}

TEST_F(Documents, WritesThroughTheTemporaryFile) {
  write(dir.path() / "notes.md", "old");
  auto s = make();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    tarvo_test::LogCapture log;
    Client c(s, ex);

    // A new document in capitals: accepted, rescanned, then MirrorChanged.
    M q33 = M::DocWrite{"a.MD", Hash{}, 3};
    co_await c.send(std::move(q33));
    M q34 = M::DocWriteChunk{bytes("hel"), false};
    co_await c.send(std::move(q34));
    co_await c.sync();
    // The temporary name has the extension in lower case although the document is a.MD. The sync()
    // before it is needed because a chunk that is not the last is not acknowledged.
    EXPECT_TRUE(fs::exists(dir.path() / "a.md.tarvo-write"));
    M q35 = M::DocWriteChunk{bytes("lo\n"), true};
    auto got35 = co_await c.ask(std::move(q35));
    auto done = result_of(got35);
    EXPECT_EQ(done.code, 0u);
    EXPECT_EQ(done.description, "");
    EXPECT_EQ(done.hash, content_hash("hello\n"));
    auto changed = co_await c.recv();
    auto got37 = co_await s.root_hash();
    EXPECT_EQ(changed, M(M::MirrorChanged{got37}));
    EXPECT_EQ(read(dir.path() / "a.MD"), "hello\n");
    EXPECT_FALSE(fs::exists(dir.path() / "a.md.tarvo-write"));
    EXPECT_TRUE(log.contains("info documents: zapsáno a.MD (6 B)"));  // bytes received, not announced

    // Refusals.
    M q38 = M::DocWrite{"x.txt", Hash{}, 1};
    auto got38 = co_await c.ask(std::move(q38));
    auto txt = result_of(got38);
    EXPECT_EQ(txt.code, 22u);
    EXPECT_EQ(txt.description, "x.txt není textový Dokument");
    EXPECT_TRUE(log.contains("warning documents: zápis odmítnut (DocumentUnreadable): x.txt není textový Dokument"));
    // A refused DocWrite leaves no write open, so the chunk that follows it belongs to nothing.
    M q39 = M::DocWriteChunk{bytes("x"), true};
    auto got39 = co_await c.ask(std::move(q39));
    auto orphan = result_of(got39);
    EXPECT_EQ(orphan.code, 90u);
    EXPECT_EQ(orphan.description, "část zápisu bez DocWrite");
    // A hash that does not match gives 20 and brings back the hash of what is on disk. The default
    // Hash, as used in the next request, claims that the document is new; since notes.md is there,
    // that gives 22.
    M q40 = M::DocWrite{"notes.md", content_hash("other"), 1};
    auto got40 = co_await c.ask(std::move(q40));
    auto stale = result_of(got40);
    EXPECT_EQ(stale.code, 20u);
    EXPECT_EQ(stale.description, "notes.md se mezitím na Serveru změnil");
    EXPECT_EQ(stale.hash, content_hash("old"));
    M q41 = M::DocWrite{"notes.md", Hash{}, 1};
    auto got41 = co_await c.ask(std::move(q41));
    auto exists = result_of(got41);
    EXPECT_EQ(exists.code, 22u);
    EXPECT_EQ(exists.description, "notes.md už existuje");
    M q42 = M::DocWrite{"../a.md", Hash{}, 1};
    auto got42 = co_await c.ask(std::move(q42));
    auto outside = result_of(got42);
    EXPECT_EQ(outside.description, "cesta ../a.md obsahuje nepovolený prvek");
    M q43 = M::DocWrite{"node_modules/x.md", Hash{}, 1};
    auto got43 = co_await c.ask(std::move(q43));
    auto excluded = result_of(got43);
    EXPECT_EQ(excluded.description, "do node_modules zrcadlo nezasahuje");

    // A second DocWrite drops the first one's temporary file; a leftover is truncated.
    write(dir.path() / "notes.md.tarvo-write", "leftover from an interrupted write");
    M q44 = M::DocWrite{"notes.md", content_hash("old"), 3};
    co_await c.send(std::move(q44));
    M q45 = M::DocWriteChunk{bytes("par"), false};
    co_await c.send(std::move(q45));
    M q46 = M::DocWrite{"second.md", Hash{}, 0};
    co_await c.send(std::move(q46));
    // Asked with the current root and not through sync(): the MirrorUpToDate comes after the
    // requests before it are handled, and shows as well that an abandoned write changed nothing in
    // the tree.
    auto root47 = co_await s.root_hash();
    M q47 = M::MirrorHello{root47};
    auto got47 = co_await c.ask(std::move(q47));
    EXPECT_EQ(got47, M(M::MirrorUpToDate{}));
    EXPECT_FALSE(fs::exists(dir.path() / "notes.md.tarvo-write"));
    EXPECT_TRUE(fs::exists(dir.path() / "second.md.tarvo-write"));
    // Only 3 of the 100 announced bytes arrive and the write still succeeds: the chunk marked as
    // last ends it, not the announced size. This DocWrite also drops the open write of second.md.
    M q48 = M::DocWrite{"notes.md", content_hash("old"), 100};
    co_await c.send(std::move(q48));
    M q49 = M::DocWriteChunk{bytes("new"), true};
    auto got49 = co_await c.ask(std::move(q49));
    auto over = result_of(got49);
    EXPECT_EQ(over.code, 0u);
    EXPECT_EQ(read(dir.path() / "notes.md"), "new");
    EXPECT_FALSE(fs::exists(dir.path() / "second.md.tarvo-write"));
    auto got50 = co_await c.recv();
    EXPECT_TRUE(got50.has_value());  // MirrorChanged

    // A stream that ends mid-write leaves its temporary file.
    M q51 = M::DocWrite{"third.md", Hash{}, 0};
    co_await c.send(std::move(q51));
    M q52 = M::DocWriteChunk{bytes("half"), false};
    co_await c.send(std::move(q52));
    c.close();
    auto got53 = co_await c.ended();
    EXPECT_TRUE(got53.ok());
    EXPECT_EQ(read(dir.path() / "third.md.tarvo-write"), "half");
  });
}

TEST_F(Documents, LastChunkKeepsTheAgentsChange) {
  write(dir.path() / "plan.md", "v1");
  auto s = make();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client c(s, ex);
    M q54 = M::DocWrite{"plan.md", content_hash("v1"), 2};
    co_await c.send(std::move(q54));
    M q55 = M::DocWriteChunk{bytes("cl"), false};
    co_await c.send(std::move(q55));
    co_await c.sync();
    // The hash matched when the DocWrite arrived, so only a second comparison at the last chunk
    // can find this change. Without it the Client's text would replace the agent's.
    write(dir.path() / "plan.md", "agent v2");  // the agent edits meanwhile
    M q56 = M::DocWriteChunk{bytes("ient"), true};
    auto got56 = co_await c.ask(std::move(q56));
    auto r = result_of(got56);
    EXPECT_EQ(r.code, 20u);
    EXPECT_EQ(r.description, "plan.md se mezitím na Serveru změnil");
    EXPECT_EQ(r.hash, content_hash("agent v2"));
    EXPECT_EQ(read(dir.path() / "plan.md"), "agent v2");
    EXPECT_FALSE(fs::exists(dir.path() / "plan.md.tarvo-write"));

    // A new document that appeared meanwhile is not overwritten either.
    M q57 = M::DocWrite{"fresh.md", Hash{}, 1};
    co_await c.send(std::move(q57));
    co_await c.sync();
    write(dir.path() / "fresh.md", "agent");
    M q58 = M::DocWriteChunk{bytes("c"), true};
    auto got58 = co_await c.ask(std::move(q58));
    auto f = result_of(got58);
    EXPECT_EQ(f.code, 20u);
    EXPECT_EQ(f.hash, content_hash("agent"));
    EXPECT_EQ(read(dir.path() / "fresh.md"), "agent");
  });
}

TEST_F(Documents, WriteRefusesATemporaryFileReplacedByALink) {
  write(dir.path() / "plan.md", "v1");
  TempDir outside;
  write(outside.path() / "target.md", "elsewhere");
  auto s = make();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client c(s, ex);
    M start = M::DocWrite{"plan.md", content_hash("v1"), 4};
    co_await c.send(std::move(start));
    M part = M::DocWriteChunk{bytes("ne"), false};
    co_await c.send(std::move(part));
    co_await c.sync();
    const auto temp = dir.path() / "plan.md.tarvo-write";
    // After the sync() the temporary file exists with ne in it; now its name is made to lead
    // outside. Appending through the link would alter target.md, and renaming the link would turn
    // plan.md into one. The checks below look for both.
    fs::remove(temp);
    fs::create_symlink(outside.path() / "target.md", temp);
    M last = M::DocWriteChunk{bytes("w!"), true};
    auto got = co_await c.ask(std::move(last));
    auto r = result_of(got);
    EXPECT_EQ(r.code, 22u);
    EXPECT_EQ(r.description, "dočasný soubor zápisu plan.md byl mezitím nahrazen");
    EXPECT_FALSE(fs::is_symlink(dir.path() / "plan.md"));
    EXPECT_EQ(read(dir.path() / "plan.md"), "v1");
    EXPECT_EQ(read(outside.path() / "target.md"), "elsewhere");
  });
}

TEST_F(Documents, ConcurrentWritesOfOneDocumentAreSerialised) {
  // Two streams writing one document share its temporary file name; the
  // second is refused while the first runs, and each reply tells the truth.
  write(dir.path() / "plan.md", "v1");
  auto s = make();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client a(s, ex), b(s, ex);
    // A stream that did not write also hears of the change: skip that news.
    auto result = [](Client& c, M m) -> asio::awaitable<M::DocWriteResult> {
      co_await c.send(std::move(m));
      for (;;) {
        auto r = co_await c.recv();
        if (!r) co_return M::DocWriteResult{999, "nic", {}};
        if (!r->get_if<M::MirrorChanged>()) co_return result_of(*r);
      }
    };
    M start = M::DocWrite{"plan.md", content_hash("v1"), 6};
    co_await a.send(std::move(start));
    M part = M::DocWriteChunk{bytes("from"), false};
    co_await a.send(std::move(part));
    co_await a.sync();

    // The same document, and one whose name differs only in the extension's
    // case (same temporary name): both refused, nothing of A's touched.
    for (const auto& [path, original] : {std::pair{"plan.md", content_hash("v1")}, std::pair{"plan.MD", Hash{}}}) {
      // These are the hashes that would fit if the name were free, so the refusal comes from A's
      // open write and not from a stale hash.
      M other = M::DocWrite{path, original, 1};
      auto got = co_await b.ask(std::move(other));
      auto r = result_of(got);
      EXPECT_EQ(r.code, 20u) << path;
      EXPECT_EQ(r.description, fmt::format("{} právě zapisuje jiné spojení", path));
    }
    EXPECT_EQ(read(dir.path() / "plan.md.tarvo-write"), "from");

    M last = M::DocWriteChunk{bytes(" A"), true};
    auto done = result_of(co_await a.ask(std::move(last)));
    EXPECT_EQ(done.code, 0u) << done.description;
    EXPECT_EQ(read(dir.path() / "plan.md"), "from A");

    // Once A has finished, B may write (from what A left).
    M again = M::DocWrite{"plan.md", content_hash("from A"), 6};
    co_await b.send(std::move(again));
    M chunk = M::DocWriteChunk{bytes("from B"), true};
    auto second = co_await result(b, std::move(chunk));
    EXPECT_EQ(second.code, 0u) << second.description;
    EXPECT_EQ(read(dir.path() / "plan.md"), "from B");

    // A stream that ends in the middle of a write releases the name.
    M dangling = M::DocWrite{"plan.md", content_hash("from B"), 3};
    co_await a.send(std::move(dangling));
    co_await a.sync();
    a.close();
    // Waiting for A's service to end is what makes sure that the name is free before B asks for
    // it; closing alone would leave the two in a race. The temporary file left behind does not
    // stand in B's way.
    EXPECT_TRUE((co_await a.ended()).ok());
    M after = M::DocWrite{"plan.md", content_hash("from B"), 1};
    co_await b.send(std::move(after));
    M tail = M::DocWriteChunk{bytes("C"), true};
    auto third = co_await result(b, std::move(tail));
    EXPECT_EQ(third.code, 0u) << third.description;
    EXPECT_EQ(read(dir.path() / "plan.md"), "C");
  });
}

TEST_F(Documents, DeleteChecksTheDocumentOnDisk) {
  write(dir.path() / "a.md", "seen by the Client");
  auto s = make();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client c(s, ex);
    // No rescan follows this write, so the tree still holds the hash that the Client names. The
    // deletion has to be judged by the file on disk; judged by the tree, it would remove text the
    // Client has not seen.
    write(dir.path() / "a.md", "changed since the last scan");
    M q = M::DocDelete{"a.md", content_hash("seen by the Client")};
    auto got = co_await c.ask(std::move(q));
    auto r = result_of(got);
    EXPECT_EQ(r.code, 20u);
    EXPECT_EQ(r.description, "a.md se mezitím na Serveru změnil");
    EXPECT_EQ(r.hash, content_hash("changed since the last scan"));
    EXPECT_EQ(read(dir.path() / "a.md"), "changed since the last scan");
  });
}

TEST_F(Documents, FoldersAndDeletion) {
  write(dir.path() / "a.md", "a");
  write(dir.path() / "pic.png", "0123456789");
  write(dir.path() / "docs/b.md", "b");
  auto s = make();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    tarvo_test::LogCapture log;
    Client c(s, ex);
    M q59 = M::DocMkdir{"docs/new"};
    auto got59 = co_await c.ask(std::move(q59));
    auto made = result_of(got59);
    EXPECT_EQ(made.code, 0u);
    EXPECT_EQ(made.hash, Hash{});
    EXPECT_TRUE(fs::is_directory(dir.path() / "docs/new"));
    EXPECT_TRUE(log.contains("info documents: založena složka docs/new"));
    auto got60 = co_await c.recv();
    EXPECT_TRUE(got60.has_value());  // MirrorChanged
    M q61 = M::DocMkdir{"docs/new"};
    auto got61 = co_await c.ask(std::move(q61));
    auto again = result_of(got61);
    EXPECT_EQ(again.code, 22u);
    EXPECT_EQ(again.description, "docs/new už existuje");
    EXPECT_TRUE(log.contains("warning documents: složka docs/new odmítnuta — docs/new už existuje"));
    M q_nm = M::DocMkdir{"node_modules"};
    auto nm = co_await c.ask(std::move(q_nm));
    EXPECT_EQ(result_of(nm).description, "do node_modules zrcadlo nezasahuje");

    // Any document may be deleted, with its current hash.
    auto pic = kernel::mirror::large_hash(10);
    M q62 = M::DocDelete{"pic.png", Hash{}};
    auto got62 = co_await c.ask(std::move(q62));
    auto wrong = result_of(got62);
    EXPECT_EQ(wrong.code, 20u);
    EXPECT_EQ(wrong.hash, pic);
    M q63 = M::DocDelete{"pic.png", pic};
    auto got63 = co_await c.ask(std::move(q63));
    auto gone = result_of(got63);
    EXPECT_EQ(gone.code, 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "pic.png"));
    EXPECT_TRUE(log.contains("info documents: smazáno pic.png"));
    auto got64 = co_await c.recv();
    EXPECT_TRUE(got64.has_value());
    // Here the kind of the node is checked before the hash, unlike in a download, so even the
    // default Hash gets the answer that docs is a directory.
    M q65 = M::DocDelete{"docs", Hash{}};
    auto got65 = co_await c.ask(std::move(q65));
    auto folder = result_of(got65);
    EXPECT_EQ(folder.code, 22u);
    EXPECT_EQ(folder.description, "docs je adresář");
  });
}

TEST_F(Documents, NothingOutsideTheWorkingDirectory) {
  TempDir outside;
  write(outside.path() / "passwd.md", "secret");
  write(outside.path() / "x.md", "secret");
  write(dir.path() / "alias.md", "mine");
  write(dir.path() / "keep.md", "mine");
  fs::create_directory_symlink(outside.path(), dir.path() / "out");
  auto s = make();
  // Compared again after the run, so that an effect on the outside directory is found even where
  // the reply spoke of a refusal.
  auto before = snapshot(outside.path());
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client c(s, ex);
    auto mine = content_hash("mine");
    // A checkout turns a scanned document into a link after the scan.
    fs::remove(dir.path() / "alias.md");
    fs::create_symlink(outside.path() / "passwd.md", dir.path() / "alias.md");
    // The temporary name of a write is planted as a link to outside.
    fs::create_symlink(outside.path() / "x.md", dir.path() / "keep.md.tarvo-write");

    // Refused as changed since the listing: nothing of outside is sent.
    M q66 = M::DocRequest{"alias.md", mine, 0};
    auto got66 = co_await c.ask(std::move(q66));
    EXPECT_EQ(got66, M(M::DocError{20, "alias.md se od výpisu změnil"}));

    // A second stream, because the refused download makes the Scanner rescan, which can put a
    // MirrorChanged on the first one ahead of the next answer.
    Client d(s, ex);
    const std::vector<M> asks = {
        M::NodeRequest{"out"},
        M::DocRequest{"out/x.md", Hash{}, 0},
        M::DocWrite{"out/x.md", Hash{}, 1},
        M::DocWrite{"out/new.md", Hash{}, 1},
        M::DocWrite{"alias.md", mine, 1},
        M::DocMkdir{"out/dir"},
        M::DocMkdir{"out"},
        M::DocDelete{"out/x.md", Hash{}},
        M::DocDelete{"alias.md", mine},
    };
    for (const auto& a : asks) {
      auto r = co_await d.ask(a);
      // Writes, folders and deletions are answered by a DocWriteResult, listings and downloads by
      // a DocError. The codes differ from case to case, so the check is just that a result is not
      // 0.
      if (const auto* w = r.get_if<M::DocWriteResult>()) {
        EXPECT_NE(w->code, 0u) << a.debug();
      } else {
        EXPECT_NE(r.get_if<M::DocError>(), nullptr) << a.debug();
      }
      // A DocWrite that passed would need its chunk; none may be accepted.
      if (a.get_if<M::DocWrite>()) {
        M q70 = M::DocWriteChunk{bytes("pwned"), true};
        auto got70 = co_await d.ask(std::move(q70));
        auto orphan = result_of(got70);
        EXPECT_EQ(orphan.code, 90u) << a.debug();
      }
    }
    // Writing keep.md goes through a fresh temporary file, not the planted link.
    M q71 = M::DocWrite{"keep.md", mine, 3};
    co_await d.send(std::move(q71));
    M q72 = M::DocWriteChunk{bytes("new"), true};
    auto got72 = co_await d.ask(std::move(q72));
    auto ok = result_of(got72);
    EXPECT_EQ(ok.code, 0u);
    EXPECT_EQ(read(dir.path() / "keep.md"), "new");
  });
  EXPECT_EQ(snapshot(outside.path()), before);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "alias.md"));
}

TEST_F(Documents, FifoDoesNotHangTheScanner) {
  write(dir.path() / "a.md", "a");
  ASSERT_EQ(::mkfifo((dir.path() / "x.md").c_str(), 0644), 0);
  auto s = make();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client c(s, ex);
    M q73 = M::DocRequest{"x.md", Hash{}, 0};
    auto got73 = co_await c.ask(std::move(q73));
    // The FIFO is not in the tree, so it is refused with the same code as a name that does not
    // exist. The rescan afterwards neither blocks on it nor counts it as a change.
    EXPECT_EQ(error_of(got73).code, 22u);
    auto got74 = co_await s.recompute();
    EXPECT_EQ(*got74, false);
  });
}

TEST(DocumentsStateDir, AStateDirectoryInsideTheWorkingDirectoryIsLeftOut) {
  TempDir dir;
  kernel::runtime::Runtime rt{2};
  const fs::path work = dir.path() / "work";
  write(work / "README.md", "r");
  write(work / ".tarvo/guide/intro.md", "g");
  write(work / ".tarvo/attachments/1-0.png", "p");
  write(work / "docs/.tarvo/kept.md", "k");  // the same name elsewhere stays
  write(work / "docs/state/notes.md", "n");
  write(work / "attachments/2-0.png", "a");
  write(work / "attachments/notes.md", "a");
  struct Case {
    fs::path state_dir;
    std::vector<std::string> gone;  ///< directories left out
    std::vector<std::string> kept;  ///< documents still served
  };
  // The path is resolved before it is compared: docs/./state/ leaves out docs/state, and
  // docs/../.tarvo leaves out .tarvo at the top. The place counts and not the name, so docs/.tarvo
  // is kept, and with docs/state as the state directory the top .tarvo is served as well. When the
  // state directory encloses the working directory nothing is left out, or there would be nothing
  // to serve.
  const Case cases[] = {
      {work / ".tarvo", {".tarvo"}, {"README.md", "docs/.tarvo/kept.md", "docs/state/notes.md", "attachments/notes.md"}},
      {work / "docs/./state/", {"docs/state"}, {".tarvo/guide/intro.md", "docs/.tarvo/kept.md"}},
      {work / "docs/../.tarvo", {".tarvo"}, {"docs/state/notes.md"}},
      // The working directory itself: only the Server's own entries.
      {work, {"attachments"}, {"README.md", ".tarvo/guide/intro.md", "docs/state/notes.md"}},
      {dir.path() / "elsewhere", {}, {".tarvo/guide/intro.md", "docs/state/notes.md", "attachments/notes.md"}},
      {dir.path(), {}, {".tarvo/guide/intro.md"}},  // the working directory lies inside the state directory
  };
  for (const auto& c : cases) {
    auto settings = server::documents::without_state_dir(kernel::mirror::Settings::with_defaults(work), c.state_dir);
    auto s = Scanner::build(settings);
    ASSERT_TRUE(s.ok()) << s.error().full();
    rt.block_on([](Scanner s, const Case& c, const fs::path& work, asio::any_io_executor ex) -> asio::awaitable<void> {
      Client client(s, ex);
      for (const auto& path : c.kept) {
        // (Named messages: g++ 12 destroys a temporary beside co_await twice.)
        M request = M::DocRequest{path, content_hash(read(work / path)), 0};
        // These documents are one byte each, so the first answer is the one chunk there is, and
        // the DocEnd behind it must be taken off the stream before the next request.
        auto got = co_await client.ask(std::move(request));
        EXPECT_NE(got.get_if<M::DocChunk>(), nullptr) << c.state_dir << " " << path << " " << got.debug();
        (void)co_await client.recv();  // DocEnd
      }
      for (const auto& path : c.gone) {
        // Left out means more than not listed: a write or a new folder below the path is refused
        // too, and the refusal names the resolved path relative to the working directory.
        M node = M::NodeRequest{path};
        auto listed = co_await client.ask(std::move(node));
        EXPECT_EQ(error_of(listed).description, "uzel " + path + " neexistuje") << c.state_dir;
        const std::string refused = "do " + path + " zrcadlo nezasahuje";
        M write = M::DocWrite{path + "/new.md", Hash{}, 1};
        auto written = co_await client.ask(std::move(write));
        EXPECT_EQ(result_of(written).description, refused) << c.state_dir;
        M mkdir = M::DocMkdir{path + "/new"};
        auto made = co_await client.ask(std::move(mkdir));
        EXPECT_EQ(result_of(made).description, refused) << c.state_dir;
        EXPECT_FALSE(fs::exists(work / path / "new")) << c.state_dir;
      }
    }(*s, c, work, rt.executor()));
  }
}
