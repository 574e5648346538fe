/*
 * Exercises a real kernel on a temporary directory, plus the free helpers that build file URLs,
 * recognise images and prune the cache. The kernel tests go through open_kernel, which turns a
 * failed open into an exception, then check both the return values and what lies on disk. Events
 * reach the tests through Recorder, a subscriber that keeps what it is given. Reopening a
 * directory needs the earlier handle released first, so the tests reset it or let it go out of
 * scope.
 */
#include "kernel/src/client/client.hpp"

#include "kernel/src/guide.hpp"
#include "kernel/src/log.hpp"
#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <utime.h>

#include <filesystem>
#include <mutex>
#include <string>

namespace {

namespace fs = std::filesystem;
using kernel::client::Kernel;
using kernel::client::KernelEvent;
using kernel::messages::Event;
using kernel::messages::EventKind;
using tarvo_test::read;
using tarvo_test::TempDir;
using tarvo_test::write;

// Keeps delivered events so that a test can compare the whole sequence afterwards. When order is
// set, the tag is also appended there; several recorders can share one vector, which shows who was
// called first.
struct Recorder : kernel::client::Subscriber {
  std::mutex m;
  std::vector<KernelEvent> events;
  std::string tag;
  std::vector<std::string>* order = nullptr;
  void on_event(KernelEvent e) override {
    std::lock_guard lock(m);
    if (order) order->push_back(tag);
    events.push_back(std::move(e));
  }
};

std::shared_ptr<Kernel> open_kernel(const fs::path& dir) {
  auto k = Kernel::open(dir);
  if (!k.ok()) throw std::runtime_error(k.error().full());
  return *k;
}

TEST(Kernel, OpeningAnEmptyDirectoryLaysOutTheGuideOnce) {
  TempDir t;
  auto k = open_kernel(t.path());
  EXPECT_TRUE(fs::exists(t.path() / "identity" / "identity.cert"));
  EXPECT_EQ(k->fingerprint().size(), 64u);
  EXPECT_TRUE(k->without_server());
  // The outer result must be ok and the optional inside it empty: having no pairing is a normal
  // answer, not an error.
  EXPECT_FALSE(k->active_connection()->has_value());
  const auto mirror = t.path() / "servers" / "no-pairing" / "mirror";
  EXPECT_TRUE(fs::exists(mirror / "docs" / "login.md"));
  EXPECT_TRUE(fs::is_directory(t.path() / "servers" / "no-pairing" / "conversations" /
                               "9c9c9c9c9c9c9c9c9c9c9c9c9c9c9c9c"));

  // The guide is an ordinary stored conversation of three events: a prompt, the welcome text and
  // the end of the turn. That is why the cursor and last_seq are 3 below.
  auto events = k->storage().events(kernel::client::kGuideConversation);
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 3u);
  auto* prompt = (*events)[0].kind.get_if<EventKind::PromptAccepted>();
  ASSERT_NE(prompt, nullptr);
  EXPECT_EQ(prompt->text, "Jak tě zprovozním?");
  EXPECT_EQ(prompt->request_id, 0u);
  EXPECT_EQ(prompt->attachment_count, 0u);
  auto* text = (*events)[1].kind.get_if<EventKind::TextDelta>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, kernel::guide::kWelcomeText);
  auto* done = (*events)[2].kind.get_if<EventKind::TurnFinished>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->summary, "Vítej v tarvo");

  auto summary = k->guide_summary();
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->last_seq, 3u);
  EXPECT_EQ(summary->name, "Vítej v tarvo");
  EXPECT_EQ(summary->id, kernel::client::kGuideConversation);

  const auto fingerprint = k->fingerprint();
  // Releases the first kernel before the directory is opened again. The second open must put the
  // deleted login.md back but add no events: the cursor stays at 3, where a second seeding on top
  // would give 6.
  k.reset();
  fs::remove(mirror / "docs" / "login.md");
  auto again = open_kernel(t.path());
  EXPECT_EQ(again->fingerprint(), fingerprint);
  EXPECT_EQ(*again->storage().cursor(kernel::client::kGuideConversation), 3u);
  EXPECT_TRUE(fs::exists(mirror / "docs" / "login.md"));
}

TEST(Kernel, AnUnreadableGuideConversationIsSeededAgain) {
  TempDir t;
  open_kernel(t.path());
  auto file = t.path() / "servers/no-pairing/conversations/9c9c9c9c9c9c9c9c9c9c9c9c9c9c9c9c/events.frames";
  // Replaces the stored events with bytes that do not read as events. The kernel opened above was
  // a temporary and is already gone, so the next open meets this content, and seeding starts from
  // nothing and ends at cursor 3 again.
  write(file, "\x05\x04zzzzz");
  auto k = open_kernel(t.path());
  EXPECT_EQ(*k->storage().cursor(kernel::client::kGuideConversation), 3u);
}

TEST(Kernel, APairedStorageGetsNoGuide) {
  TempDir t;
  kernel::storage::PairingRecord r;
  r.server_fingerprint = std::string(64, 'a');
  r.address = "127.0.0.1:1";
  {
    // The inner scope closes this storage before the kernel opens the same directory.
    auto s = kernel::storage::Storage::open(t.path());
    ASSERT_TRUE(s->save_pairing(r).ok());
  }
  auto k = open_kernel(t.path());
  EXPECT_FALSE(k->without_server());
  EXPECT_EQ(**k->active_connection(), r.server_fingerprint);
  EXPECT_FALSE(fs::exists(t.path() / "servers" / "no-pairing" / "mirror" / "README.md"));
  EXPECT_TRUE(k->storage().known_conversations()->empty());
  EXPECT_EQ(k->guide_summary()->last_seq, 0u);
  ASSERT_EQ(k->connection_list()->size(), 1u);

  // The pairing changes under an open kernel. active_connection now fails, so it does not answer
  // from a value kept since opening, and a pairing that cannot be read counts as an error rather
  // than as no server.
  write(t.path() / "pairing", "address=31\n");
  EXPECT_FALSE(k->without_server());
  EXPECT_FALSE(k->active_connection().ok());
  EXPECT_FALSE(Kernel::open(t.path()).ok());
}

TEST(Kernel, ReceiveEventStoresInOrderAndReportsOnce) {
  TempDir t;
  auto k = open_kernel(t.path());
  std::vector<std::string> order;
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  a->tag = "a";
  b->tag = "b";
  // One shared vector, so the relative order of the two subscribers can be checked, not just that
  // each was called.
  a->order = b->order = &order;
  k->subscribe(a);
  k->subscribe(b);
  kernel::messages::ConversationId id{};
  id.fill(1);
  Event first{1, EventKind::TextDelta{.text = "ahoj"}};

  tarvo_test::LogCapture logs;
  ASSERT_TRUE(k->receive_event(id, first).ok());
  // With the cursor at 1 only event 2 would be next. The repeated 1 and the early 5 are both
  // dropped with a log line, yet the call still returns ok: neither is stored or reported.
  ASSERT_TRUE(k->receive_event(id, first).ok());
  ASSERT_TRUE(k->receive_event(id, Event{5, EventKind::Interrupted{}}).ok());

  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  KernelEvent expected = KernelEvent::ConversationEvent{.conversation = id, .event = first};
  EXPECT_EQ(a->events, std::vector<KernelEvent>{expected});
  EXPECT_EQ(b->events, std::vector<KernelEvent>{expected});
  EXPECT_TRUE(logs.contains("jádro: událost 1 mimo pořadí, zahazuji (kurzor 1)"));
  EXPECT_TRUE(logs.contains("jádro: událost 5 mimo pořadí, zahazuji (kurzor 1)"));
  EXPECT_EQ(*k->storage().cursor(id), 1u);
}

TEST(Kernel, EmitPhaseAndTheDownloadGuard) {
  TempDir t;
  auto k = open_kernel(t.path());
  k->emit(KernelEvent::TextWithNumber{.text = "nobody", .number = 1});  // no subscriber: dropped

  // A subscriber that subscribes another one from inside on_event.
  struct Nested : Recorder {
    std::shared_ptr<Kernel> kernel;
    std::shared_ptr<Recorder> late = std::make_shared<Recorder>();
    bool added = false;
    void on_event(KernelEvent e) override {
      // Subscribes late only once; without the flag the second event would add it again. The call
      // happens during delivery, so emitting must cope with its list of subscribers growing
      // meanwhile.
      if (!added) {
        added = true;
        kernel->subscribe(late);
      }
      Recorder::on_event(std::move(e));
    }
  };
  auto r = std::make_shared<Nested>();
  r->kernel = k;
  k->subscribe(r);
  k->phase(2);
  kernel::messages::Hash h{};
  h.fill(7);
  {
    kernel::client::AfterDownload guard(k, h);
    // The guard reports the download when it is destroyed. After the move only the new owner may
    // do so, otherwise three events would arrive instead of two.
    auto moved = std::move(guard);
  }
  // Drops the recorder's strong reference to the kernel, so the two cannot keep each other alive
  // after the test.
  r->kernel.reset();

  ASSERT_EQ(r->events.size(), 2u);
  EXPECT_EQ(r->events[0], KernelEvent(KernelEvent::Phase{.counter = 0, .phase = 2}));
  EXPECT_EQ(r->events[0].position(), 7u);
  EXPECT_EQ(r->events[1], KernelEvent(KernelEvent::Downloaded{.value = h, .number = 0, .byte = 0}));
  EXPECT_EQ(r->late->events.size(), 1u);  // only what came after it subscribed
}

TEST(Kernel, SettingsAndErrorDisplay) {
  TempDir t;
  auto k = open_kernel(t.path());
  EXPECT_EQ(k->agent_options(), std::make_pair(std::string(), std::string()));
  k->set_agent_options("opus", "high");
  EXPECT_EQ(k->agent_options(), std::make_pair(std::string("opus"), std::string("high")));
  EXPECT_EQ(static_cast<int>(k->path_choice()), 0);
  kernel::client::KernelError e{.text = "x", .code = 7};
  EXPECT_EQ(e.display(), "x (7)");
  EXPECT_EQ(fmt::format("{}", e), "x (7)");
}

TEST(ClientHelpers, FileUrl) {
  // Escaping works on UTF-8 bytes, so ü becomes the two escapes %C3%BC, while slashes stay as
  // separators.
  EXPECT_EQ(kernel::client::file_url("/a b/ü.md"), "file:///a%20b/%C3%BC.md");
  EXPECT_EQ(kernel::client::file_url("/A-z_0.9~/x"), "file:///A-z_0.9~/x");
  // A backslash is no separator here and a colon is escaped too. No slash is added in front of a
  // path that lacks one.
  EXPECT_EQ(kernel::client::file_url("C:\\x"), "file://C%3A%5Cx");
}

TEST(ClientHelpers, IsImage) {
  // Only the part after the last dot counts, in any letter case. A bare ".png" is accepted,
  // although std::filesystem would say that name has no extension.
  for (auto name : {"photo.JPG", "x.webp", ".png", "a.HeIc", "b.jpeg", "c.gif", "d.heif"})
    EXPECT_TRUE(kernel::client::is_image(name)) << name;
  for (auto name : {"a.tar.gz", "png", "a.", "", "a.png.txt"})
    EXPECT_FALSE(kernel::client::is_image(name)) << name;
}

// Three files of 5 bytes each, 15 in total, with f0 the oldest and f2 the newest. The times are
// set by hand because files written in quick succession could otherwise share one. t must stay
// declared before cache, which is built from its path.
class PruneCache : public ::testing::Test {
 protected:
  TempDir t;
  fs::path cache = t.path() / "on_demand";
  std::vector<fs::path> files;
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      auto p = cache / fmt::format("f{}", i);
      write(p, "12345");
      struct utimbuf times {1000 + i, 1000 + i};
      ::utime(p.c_str(), &times);
      files.push_back(p);
    }
  }
  std::vector<bool> present() const {
    std::vector<bool> out;
    for (auto& f : files) out.push_back(fs::exists(f));
    return out;
  }
};

TEST_F(PruneCache, DeletesOldestFirstButNeverTheGivenFile) {
  // 15 bytes exceed 8: removing f0 leaves 10, removing f1 leaves 5, and then pruning stops.
  ASSERT_TRUE(kernel::client::prune_cache(cache, files[2], 8).ok());
  EXPECT_EQ(present(), (std::vector<bool>{false, false, true}));
}

TEST_F(PruneCache, TheGivenOldestFileStays) {
  // f0 would go first by age but is the given file, so f1 and f2 go instead: 15, 10, 5.
  ASSERT_TRUE(kernel::client::prune_cache(cache, files[0], 8).ok());
  EXPECT_EQ(present(), (std::vector<bool>{true, false, false}));
}

TEST_F(PruneCache, NothingGoesWithinTheBudget) {
  // A total equal to the budget is still within it.
  ASSERT_TRUE(kernel::client::prune_cache(cache, files[1], 15).ok());
  ASSERT_TRUE(kernel::client::prune_cache(cache, files[1], 100).ok());
  EXPECT_EQ(present(), (std::vector<bool>{true, true, true}));
}

TEST_F(PruneCache, DirectoriesAndLinksDoNotCount) {
  fs::create_directories(cache / "sub");
  write(cache / "sub" / "inner", std::string(100, 'x'));
  write(t.path() / "target", std::string(100, 'x'));
  fs::create_symlink(t.path() / "target", cache / "link");
  // The subdirectory, its file and the link survive although the budget is far below their sizes.
  // The link's target must not be touched through the link either.
  ASSERT_TRUE(kernel::client::prune_cache(cache, files[2], 8).ok());
  EXPECT_EQ(present(), (std::vector<bool>{false, false, true}));
  EXPECT_TRUE(fs::exists(cache / "sub" / "inner"));
  EXPECT_TRUE(fs::is_symlink(cache / "link"));
  EXPECT_EQ(read(t.path() / "target").size(), 100u);
}

TEST_F(PruneCache, RefusesAnythingOutsideTheCache) {
  write(t.path() / "elsewhere" / "keep", "12345678901234567890");
  write(t.path() / "elsewhere" / "given", "x");
  auto r = kernel::client::prune_cache(cache, t.path() / "elsewhere" / "given", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(fs::exists(t.path() / "elsewhere" / "keep"));
  // This path begins with the cache directory but leads out of it through "..", so comparing the
  // leading text is not enough. With a budget of 0, accepting it would cost the neighbouring file
  // keep.
  auto up = kernel::client::prune_cache(cache, cache / ".." / "elsewhere" / "given", 0);
  EXPECT_FALSE(up.ok());
  EXPECT_TRUE(fs::exists(t.path() / "elsewhere" / "keep"));

  // std::filesystem returns "/" as the parent of "/", so testing for an empty parent alone would
  // miss that case.
  for (const char* no_parent : {"", "/", "file"}) {
    auto e = kernel::client::prune_cache(cache, no_parent, 0);
    ASSERT_FALSE(e.ok()) << no_parent;
    EXPECT_EQ(e.error().full(), "mezipaměť nemá rodiče") << no_parent;
  }
  EXPECT_EQ(present(), (std::vector<bool>{true, true, true}));
}

TEST(Kernel, PrunesInItsOwnCache) {
  TempDir t;
  auto k = open_kernel(t.path());
  auto cache = k->storage().cache();
  write(cache / "old", "12345");
  struct utimbuf times {1000, 1000};
  ::utime((cache / "old").c_str(), &times);
  write(cache / "new", "12345");
  // Here the kernel supplies the cache directory itself. 10 bytes against 5 means old goes, and
  // the 5 left fit exactly.
  ASSERT_TRUE(k->prune_cache(cache / "new", 5).ok());
  EXPECT_FALSE(fs::exists(cache / "old"));
  EXPECT_FALSE(k->prune_cache(t.path() / "pairing", 0).ok());
}

}  // namespace
