#include "server/src/documents.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/tests/support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <fstream>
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

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / fmt::format("tarvo-docs-{}-{}", ::getpid(), rd());
    fs::create_directories(path_);
    path_ = fs::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Hash content_hash(std::string_view s) {
  TempDir t;
  write(t.path() / "x", s);
  return *kernel::mirror::file_hash(t.path() / "x");
}

kernel::messages::Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

/// Everything below a directory: relative path → content (links shown as "-> target").
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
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
  Client(Scanner scanner, asio::any_io_executor ex) {
    auto [client, server] = kernel::stream::memory_pair(ex);
    reader_.emplace(kernel::stream::Reader::from_stream(std::move(client.recv)));
    writer_.emplace(std::move(client.send));
    auto done = done_;
    asio::co_spawn(
        asio::make_strand(ex),
        [](Scanner s, kernel::stream::Duplex d,
           std::shared_ptr<std::optional<kernel::Result<void>>> done) -> asio::awaitable<void> {
          auto r = co_await s.serve(kernel::stream::Reader::from_stream(std::move(d.recv)),
                                    kernel::stream::Writer(std::move(d.send)));
          done->emplace(std::move(r));
        }(std::move(scanner), std::move(server), done),
        asio::detached);
  }

  asio::awaitable<void> send(const M& m) {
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
    auto f = co_await kernel::runtime::with_timeout(next(), wait);
    if (!f || !f->ok() || !f->value()) co_return std::nullopt;
    auto m = M::from_body((*f)->value().kind, (*f)->value().body);
    EXPECT_TRUE(m.ok());
    co_return std::move(m).value();
  }
  /// Sends and expects exactly one reply.
  asio::awaitable<M> ask(const M& m) {
    co_await send(m);
    auto r = co_await recv();
    EXPECT_TRUE(r.has_value());
    co_return r.value_or(M{});
  }
  void close() { writer_.reset(); }
  /// The in-memory stream reports its cancellation as "channel cancelled";
  /// `with_timeout` expects operation_aborted.
  asio::awaitable<kernel::Result<std::optional<kernel::stream::Frame>>> next() {
    try {
      co_return co_await reader_->next();
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::experimental::error::channel_cancelled)
        throw boost::system::system_error(asio::error::operation_aborted);
      throw;
    }
  }
  /// How the service ended (waits up to 5 s).
  asio::awaitable<kernel::Result<void>> ended() {
    for (int i = 0; i < 500 && !done_->has_value(); ++i) co_await kernel::runtime::sleep_for(10ms);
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
    rt.block_on([](F body, asio::any_io_executor ex) -> asio::awaitable<void> {
      co_await body(ex);
    }(std::move(body), rt.executor()));
  }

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
    EXPECT_EQ(kernel::frame::to_hex(first),
              "5fcdeca8fd42dbc1440d8288e720aff7439fd63f0e12a99976586165013e461c");
    EXPECT_EQ(*co_await s.recompute(), false);

    // No receiver: the send is refused, so every rescan reports the change again.
    write(dir.path() / "b.md", "b");
    EXPECT_EQ(*co_await s.recompute(), true);
    EXPECT_EQ(*co_await s.recompute(), true);
    auto second = co_await s.root_hash();
    EXPECT_NE(second, first);

    auto rx = s.watch();
    EXPECT_FALSE(rx.has_changed());  // not woken for the value held when subscribing
    EXPECT_EQ(rx.borrow(), first);
    EXPECT_EQ(*co_await s.recompute(), true);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow_and_update(), second);
    EXPECT_EQ(*co_await s.recompute(), false);
    EXPECT_FALSE(rx.has_changed());

    // A failed rescan keeps the channel and is reported.
    fs::remove_all(dir.path());
    auto failed = co_await s.recompute();
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(co_await s.root_hash(), second);
    EXPECT_FALSE(rx.has_changed());
  });
  auto bad = Scanner::build(kernel::mirror::Settings::with_defaults(dir.path() / "none"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().full(), testing::StartsWith("první sken Pracovního adresáře: čtení adresáře "));
}

TEST_F(Documents, RescanTaskRunsAtOnceAndLogsFailures) {
  auto s = make();
  write(dir.path() / "new.md", "x");  // after the first scan
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    tarvo_test::LogCapture log;
    auto rx = s.watch();
    asio::co_spawn(asio::make_strand(ex), Scanner::run_loop(s, 0), asio::detached);
    EXPECT_TRUE(co_await kernel::runtime::with_timeout(rx.changed(), 900ms));  // the first tick is immediate
    EXPECT_TRUE(log.contains("debug documents: zrcadlo se změnilo"));
    fs::remove_all(dir.path());
    for (int i = 0; i < 40 && !log.contains("documents: sken selhal: čtení adresáře"); ++i)
      co_await kernel::runtime::sleep_for(50ms);
    EXPECT_TRUE(log.contains("warning documents: sken selhal: čtení adresáře "));
  });
}

TEST_F(Documents, HelloListingAndQuietStream) {
  write(dir.path() / "a.md", "a");
  write(dir.path() / "docs/b.md", "b");
  auto s = make();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client c(s, ex);
    EXPECT_FALSE((co_await c.recv(150ms)).has_value());  // nothing until something changes
    auto root = co_await s.root_hash();
    EXPECT_EQ(co_await c.ask(M::MirrorHello{root}), M(M::MirrorUpToDate{}));
    EXPECT_EQ(co_await c.ask(M::MirrorHello{Hash{}}), M(M::MirrorChanged{root}));

    auto node = co_await c.ask(M::NodeRequest{"docs"});
    const auto* n = node.get_if<M::Node>();
    EXPECT_NE(n, nullptr);
    if (n) {
      EXPECT_EQ(n->path, "docs");
      EXPECT_EQ(n->items.size(), 1u);
      if (!n->items.empty()) {
        EXPECT_EQ(n->items[0].name, "b.md");
      }
    }
    auto missing = error_of(co_await c.ask(M::NodeRequest{"nope"}));
    EXPECT_EQ(missing.code, 22u);
    EXPECT_EQ(missing.description, "uzel nope neexistuje");

    // Undecodable frames, acknowledgements and Server-only messages get no reply.
    co_await c.send_raw_frame(99, kernel::messages::Bytes(1, 0xa0));
    co_await c.send_raw_frame(1, kernel::messages::Bytes(1, 0x01));
    co_await c.send(M::MirrorAck{root});
    co_await c.send(M::DocEnd{});
    EXPECT_FALSE((co_await c.recv(150ms)).has_value());
    EXPECT_EQ(co_await c.ask(M::MirrorHello{root}), M(M::MirrorUpToDate{}));

    c.close();
    EXPECT_TRUE((co_await c.ended()).ok());
  });
}

TEST_F(Documents, DownloadsInChunks) {
  std::string big(150000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  write(dir.path() / "big.md", big);
  write(dir.path() / "empty.md", "");
  write(dir.path() / "docs/a.md", "a");
  auto s = make();
  auto hash = content_hash(big);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client c(s, ex);
    co_await c.send(M::DocRequest{"big.md", hash, 0});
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
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 65536, 131072}));

    co_await c.send(M::DocRequest{"big.md", hash, 140000});
    auto first = co_await c.recv();
    EXPECT_EQ(first->get_if<M::DocChunk>()->offset, 140000u);
    EXPECT_EQ(first->get_if<M::DocChunk>()->data.size(), 10000u);
    EXPECT_EQ(co_await c.recv(), M(M::DocEnd{hash, big.size()}));
    EXPECT_EQ(co_await c.ask(M::DocRequest{"big.md", hash, 999999}), M(M::DocEnd{hash, big.size()}));
    auto empty = content_hash("");
    EXPECT_EQ(co_await c.ask(M::DocRequest{"empty.md", empty, 0}), M(M::DocEnd{empty, 0}));

    // The directory's own hash: refused by the download check (21); another hash: 20.
    auto top = co_await c.ask(M::NodeRequest{""});
    Hash docs{};
    for (const auto& i : top.get_if<M::Node>()->items)
      if (i.name == "docs") docs = i.hash;
    struct Case {
      std::string path;
      Hash hash;
      std::uint32_t code;
      std::string text;
    };
    const std::vector<Case> cases = {
        {"nope.md", {}, 22, "uzel nope.md neexistuje"},
        {"big.md", {}, 20, "big.md se od výpisu změnil"},
        {"docs", docs, 21, "docs je adresář"},
        {"docs", {}, 20, "docs se od výpisu změnil"},
    };
    for (const auto& k : cases) {
      auto e = error_of(co_await c.ask(M::DocRequest{k.path, k.hash, 0}));
      EXPECT_EQ(e.code, k.code) << k.path;
      EXPECT_EQ(e.description, k.text);
    }
  });
}

TEST_F(Documents, WritesThroughTheTemporaryFile) {
  write(dir.path() / "notes.md", "old");
  auto s = make();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    tarvo_test::LogCapture log;
    Client c(s, ex);

    // A new document in capitals: accepted, rescanned, then MirrorChanged.
    co_await c.send(M::DocWrite{"a.MD", Hash{}, 3});
    co_await c.send(M::DocWriteChunk{bytes("hel"), false});
    EXPECT_TRUE(fs::exists(dir.path() / "a.md.tarvo-write"));
    auto done = result_of(co_await c.ask(M::DocWriteChunk{bytes("lo\n"), true}));
    EXPECT_EQ(done.code, 0u);
    EXPECT_EQ(done.description, "");
    EXPECT_EQ(done.hash, content_hash("hello\n"));
    auto changed = co_await c.recv();
    EXPECT_EQ(changed, M(M::MirrorChanged{co_await s.root_hash()}));
    EXPECT_EQ(read(dir.path() / "a.MD"), "hello\n");
    EXPECT_FALSE(fs::exists(dir.path() / "a.md.tarvo-write"));
    EXPECT_TRUE(log.contains("info documents: zapsáno a.MD (6 B)"));  // bytes received, not announced

    // Refusals.
    auto txt = result_of(co_await c.ask(M::DocWrite{"x.txt", Hash{}, 1}));
    EXPECT_EQ(txt.code, 22u);
    EXPECT_EQ(txt.description, "x.txt není textový Dokument");
    EXPECT_TRUE(log.contains("warning documents: zápis odmítnut (DocumentUnreadable): x.txt není textový Dokument"));
    auto orphan = result_of(co_await c.ask(M::DocWriteChunk{bytes("x"), true}));
    EXPECT_EQ(orphan.code, 90u);
    EXPECT_EQ(orphan.description, "část zápisu bez DocWrite");
    auto stale = result_of(co_await c.ask(M::DocWrite{"notes.md", content_hash("other"), 1}));
    EXPECT_EQ(stale.code, 20u);
    EXPECT_EQ(stale.description, "notes.md se mezitím na Serveru změnil");
    EXPECT_EQ(stale.hash, content_hash("old"));
    auto exists = result_of(co_await c.ask(M::DocWrite{"notes.md", Hash{}, 1}));
    EXPECT_EQ(exists.code, 22u);
    EXPECT_EQ(exists.description, "notes.md už existuje");
    auto outside = result_of(co_await c.ask(M::DocWrite{"../a.md", Hash{}, 1}));
    EXPECT_EQ(outside.description, "cesta ../a.md obsahuje nepovolený prvek");
    auto excluded = result_of(co_await c.ask(M::DocWrite{"node_modules/x.md", Hash{}, 1}));
    EXPECT_EQ(excluded.description, "do node_modules zrcadlo nezasahuje");

    // A second DocWrite drops the first one's temporary file; a leftover is truncated.
    write(dir.path() / "notes.md.tarvo-write", "leftover from an interrupted write");
    co_await c.send(M::DocWrite{"notes.md", content_hash("old"), 3});
    co_await c.send(M::DocWriteChunk{bytes("par"), false});
    co_await c.send(M::DocWrite{"second.md", Hash{}, 0});
    EXPECT_EQ((co_await c.ask(M::MirrorHello{co_await s.root_hash()})), M(M::MirrorUpToDate{}));
    EXPECT_FALSE(fs::exists(dir.path() / "notes.md.tarvo-write"));
    EXPECT_TRUE(fs::exists(dir.path() / "second.md.tarvo-write"));
    co_await c.send(M::DocWrite{"notes.md", content_hash("old"), 100});
    auto over = result_of(co_await c.ask(M::DocWriteChunk{bytes("new"), true}));
    EXPECT_EQ(over.code, 0u);
    EXPECT_EQ(read(dir.path() / "notes.md"), "new");
    EXPECT_FALSE(fs::exists(dir.path() / "second.md.tarvo-write"));
    EXPECT_TRUE((co_await c.recv()).has_value());  // MirrorChanged

    // A stream that ends mid-write leaves its temporary file.
    co_await c.send(M::DocWrite{"third.md", Hash{}, 0});
    co_await c.send(M::DocWriteChunk{bytes("half"), false});
    c.close();
    EXPECT_TRUE((co_await c.ended()).ok());
    EXPECT_EQ(read(dir.path() / "third.md.tarvo-write"), "half");
  });
}

TEST_F(Documents, LastChunkKeepsTheAgentsChange) {
  write(dir.path() / "plan.md", "v1");
  auto s = make();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client c(s, ex);
    co_await c.send(M::DocWrite{"plan.md", content_hash("v1"), 2});
    co_await c.send(M::DocWriteChunk{bytes("cl"), false});
    write(dir.path() / "plan.md", "agent v2");  // the agent edits meanwhile
    auto r = result_of(co_await c.ask(M::DocWriteChunk{bytes("ient"), true}));
    EXPECT_EQ(r.code, 20u);
    EXPECT_EQ(r.description, "plan.md se mezitím na Serveru změnil");
    EXPECT_EQ(r.hash, content_hash("agent v2"));
    EXPECT_EQ(read(dir.path() / "plan.md"), "agent v2");
    EXPECT_FALSE(fs::exists(dir.path() / "plan.md.tarvo-write"));

    // A new document that appeared meanwhile is not overwritten either.
    co_await c.send(M::DocWrite{"fresh.md", Hash{}, 1});
    write(dir.path() / "fresh.md", "agent");
    auto f = result_of(co_await c.ask(M::DocWriteChunk{bytes("c"), true}));
    EXPECT_EQ(f.code, 20u);
    EXPECT_EQ(f.hash, content_hash("agent"));
    EXPECT_EQ(read(dir.path() / "fresh.md"), "agent");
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
    auto made = result_of(co_await c.ask(M::DocMkdir{"docs/new"}));
    EXPECT_EQ(made.code, 0u);
    EXPECT_EQ(made.hash, Hash{});
    EXPECT_TRUE(fs::is_directory(dir.path() / "docs/new"));
    EXPECT_TRUE(log.contains("info documents: založena složka docs/new"));
    EXPECT_TRUE((co_await c.recv()).has_value());  // MirrorChanged
    auto again = result_of(co_await c.ask(M::DocMkdir{"docs/new"}));
    EXPECT_EQ(again.code, 22u);
    EXPECT_EQ(again.description, "docs/new už existuje");
    EXPECT_TRUE(log.contains("warning documents: složka docs/new odmítnuta — docs/new už existuje"));
    EXPECT_EQ(result_of(co_await c.ask(M::DocMkdir{"node_modules"})).description,
              "do node_modules zrcadlo nezasahuje");

    // Any document may be deleted, with its current hash.
    auto pic = kernel::mirror::large_hash(10);
    auto wrong = result_of(co_await c.ask(M::DocDelete{"pic.png", Hash{}}));
    EXPECT_EQ(wrong.code, 20u);
    EXPECT_EQ(wrong.hash, pic);
    auto gone = result_of(co_await c.ask(M::DocDelete{"pic.png", pic}));
    EXPECT_EQ(gone.code, 0u);
    EXPECT_FALSE(fs::exists(dir.path() / "pic.png"));
    EXPECT_TRUE(log.contains("info documents: smazáno pic.png"));
    EXPECT_TRUE((co_await c.recv()).has_value());
    auto folder = result_of(co_await c.ask(M::DocDelete{"docs", Hash{}}));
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
  auto before = snapshot(outside.path());
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Client c(s, ex);
    auto mine = content_hash("mine");
    // A checkout turns a scanned document into a link after the scan.
    fs::remove(dir.path() / "alias.md");
    fs::create_symlink(outside.path() / "passwd.md", dir.path() / "alias.md");
    // The temporary name of a write is planted as a link to outside.
    fs::create_symlink(outside.path() / "x.md", dir.path() / "keep.md.tarvo-write");

    co_await c.send(M::DocRequest{"alias.md", mine, 0});
    auto m = co_await c.recv(2s);
    EXPECT_FALSE(m.has_value()) << m->debug();  // the stream ends: nothing of outside is sent
    auto ended = co_await c.ended();
    EXPECT_FALSE(ended.ok());
    if (!ended.ok()) {
      EXPECT_THAT(ended.error().full(), testing::HasSubstr("symbolický odkaz"));
    }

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
      if (const auto* w = r.get_if<M::DocWriteResult>()) {
        EXPECT_NE(w->code, 0u) << a.debug();
      } else {
        EXPECT_NE(r.get_if<M::DocError>(), nullptr) << a.debug();
      }
      // A DocWrite that passed would need its chunk; none may be accepted.
      if (a.get_if<M::DocWrite>()) {
        auto orphan = result_of(co_await d.ask(M::DocWriteChunk{bytes("pwned"), true}));
        EXPECT_EQ(orphan.code, 90u) << a.debug();
      }
    }
    // Writing keep.md goes through a fresh temporary file, not the planted link.
    co_await d.send(M::DocWrite{"keep.md", mine, 3});
    auto ok = result_of(co_await d.ask(M::DocWriteChunk{bytes("new"), true}));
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
    EXPECT_EQ(error_of(co_await c.ask(M::DocRequest{"x.md", Hash{}, 0})).code, 22u);
    EXPECT_EQ(*co_await s.recompute(), false);
  });
}
