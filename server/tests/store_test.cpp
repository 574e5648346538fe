/*
 * Runs the store against real temporary directories: a test opens a store, changes it through its
 * methods, then compares the files on disk with the state in memory and often with what a second
 * opening reads back. The client list lives in clients.json, which is rewritten whole by way of
 * clients.new, while each conversation has a directory whose events.frames grows by one frame per
 * event. The helpers at the top build the ids, frames and files by hand, so that a test can start
 * from contents the store itself would not write. FailingDisk is shared between the test and the
 * store, which lets a test make the next write or flush fail and then check what was taken back.
 * Where a restart is meant, the first store usually sits in its own braces and is gone before the
 * directory is opened again.
 */
#include "server/src/store.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using server::store::AuthorizedClient;
using server::store::Bytes;
using server::store::ConversationId;
using server::store::Event;
using server::store::EventKind;
using server::store::Options;
using server::store::Store;

using tarvo_test::TempDir;

using tarvo_test::read;

using tarvo_test::write;

// The stream is a temporary, so it is flushed and closed when the statement ends and a file size
// read right after it is correct. A missing file is created, even for empty bytes, but the parent
// directory must exist already.
void append(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary | std::ios::app).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// ADD_FAILURE is used because the ASSERT macros return nothing and so cannot stand in a function
// that returns a Store. It records the whole error chain before value() is called on the result.
Store open_ok(const fs::path& dir, Options o = {}) {
  auto s = Store::open(dir, std::move(o));
  if (!s.ok()) ADD_FAILURE() << fmt::format("{:#}", s.error());
  return std::move(s).value();
}

// Fills every byte with the same value, so the directory name is easy to predict: id_of(0x5a)
// becomes "5a" written sixteen times, 32 hex digits in all.
ConversationId id_of(std::uint8_t b) {
  ConversationId id{};
  id.fill(b);
  return id;
}

// The caller picks the sequence number, so a test can write files with a gap or a wrong start. The
// value() call relies on the event being one that can be encoded.
Bytes frame_of(std::uint64_t seq, EventKind kind) {
  return server::store::event_frame(Event{seq, std::move(kind)}).value();
}

// Lower-case on purpose: the same length in upper-case letters must not count as this client.
const std::string kFp = std::string(64, 'a');

// --- Authorized Clients -------------------------------------------------------

TEST(StoreClients, FileFormIsExactAndSurvivesReopening) {
  TempDir t;
  auto s = open_ok(t.path());
  EXPECT_TRUE(s.clients.empty());
  EXPECT_TRUE(fs::is_directory(t.path() / "conversations"));
  EXPECT_FALSE(fs::exists(t.path() / "clients.json"));  // nothing written before a change

  ASSERT_TRUE(s.add_client(kFp, "Pixel", 1700000000).ok());
  // Comparing the whole text fixes the key order, the two-space indentation, null for a client
  // that has not connected yet, and the absence of a newline at the end.
  const std::string one =
      "{\n"
      "  \"clients\": [\n"
      "    {\n"
      "      \"fingerprint\": \"" + kFp + "\",\n"
      "      \"name\": \"Pixel\",\n"
      "      \"paired_unix\": 1700000000,\n"
      "      \"last_connected_unix\": null,\n"
      "      \"push_token\": \"\",\n"
      "      \"push_platform\": 0\n"
      "    }\n"
      "  ]\n"
      "}";
  EXPECT_EQ(read(t.path() / "clients.json"), one);
  // The temporary file was renamed into place, so its own name is gone after a successful save.
  EXPECT_FALSE(fs::exists(t.path() / "clients.new"));
  EXPECT_TRUE(s.is_authorized(kFp));
  EXPECT_FALSE(s.is_authorized(std::string(64, 'A')));  // byte for byte

  ASSERT_TRUE(s.record_connection(kFp, 1700000100).ok());
  ASSERT_TRUE(s.set_push(kFp, "tok", 2).ok());
  // The first store is still alive here, so these values can only have come through the file and
  // not through its memory.
  auto again = open_ok(t.path());
  EXPECT_EQ(again.clients, (std::vector<AuthorizedClient>{{kFp, "Pixel", 1700000000, 1700000100, "tok", 2}}));

  // Pairing a known fingerprint again renames it only.
  ASSERT_TRUE(again.add_client(kFp, "Pixel 8", 1800000000).ok());
  EXPECT_EQ(again.clients, (std::vector<AuthorizedClient>{{kFp, "Pixel 8", 1700000000, 1700000100, "tok", 2}}));

  // The result holds a bool next to the possible error: true when some client matched, false when
  // there was none to remove.
  auto removed = again.remove_client(kFp);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(read(t.path() / "clients.json"), "{\n  \"clients\": []\n}");
}

TEST(StoreClients, OperationsWithoutChangeWriteNothing) {
  TempDir t;
  auto s = open_ok(t.path());
  ASSERT_TRUE(s.add_client(kFp, "A", 1).ok());
  ASSERT_TRUE(s.set_push(kFp, "tok", 1).ok());
  // With the file deleted, any save would bring it back, so its absence further down proves that
  // none of the calls in between wrote anything.
  fs::remove(t.path() / "clients.json");
  // An unknown fingerprint is no error here: the call succeeds and changes nothing.
  ASSERT_TRUE(s.record_connection("unknown", 5).ok());
  ASSERT_TRUE(s.set_push(kFp, "tok", 1).ok());
  ASSERT_TRUE(s.set_push("unknown", "x", 3).ok());
  auto removed = s.remove_client("unknown");
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(fs::exists(t.path() / "clients.json"));
  ASSERT_TRUE(s.set_push(kFp, "tok", 0).ok());  // the platform alone differs
  EXPECT_TRUE(fs::exists(t.path() / "clients.json"));
}

TEST(StoreClients, RemoveTakesEveryMatchAndKeepsOrder) {
  TempDir t;
  // The list has the fingerprint "a" twice, entries without the optional keys, and unknown keys
  // both inside an entry and beside the list.
  write(t.path() / "clients.json", R"({"clients": [
    {"fingerprint": "a", "name": "1", "paired_unix": 1},
    {"fingerprint": "b", "name": "2", "paired_unix": 2, "push_token": "tb", "push_platform": 0},
    {"fingerprint": "a", "name": "3", "paired_unix": 3},
    {"fingerprint": "c", "name": "4", "paired_unix": 4, "push_token": "tc", "push_platform": 1, "extra": true}
  ], "version": 9})");
  auto s = open_ok(t.path());
  EXPECT_EQ(s.fingerprints(), (std::vector<std::string>{"a", "b", "a", "c"}));
  // Only clients with a token are targets. Platform 0 does not exclude one, since "b" is listed
  // with it, while both "a" entries have an empty token and drop out.
  EXPECT_EQ(s.push_targets(), (std::vector<std::pair<std::string, std::uint32_t>>{{"tb", 0}, {"tc", 1}}));
  // Absent optional keys read as no connection time, an empty token and platform 0.
  EXPECT_EQ(s.clients[0], (AuthorizedClient{"a", "1", 1, std::nullopt, "", 0}));
  // One call must take out both "a" entries, the first and the third, and leave "b" before "c".
  ASSERT_TRUE(*s.remove_client("a"));
  EXPECT_EQ(s.fingerprints(), (std::vector<std::string>{"b", "c"}));
  // Defaults and unknown keys: all six keys written, the unknown ones gone.
  const auto text = read(t.path() / "clients.json");
  // The removal rewrote the file from the fields the store knows, so keys it merely skipped while
  // reading do not survive a save.
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("version"), std::string::npos);
  EXPECT_NE(text.find("\"last_connected_unix\": null"), std::string::npos);
}

TEST(StoreClients, InvalidFilesFailOpening) {
  // Each text breaks one rule: an empty file, no list, a missing time, a repeated key, a negative
  // time, a platform one above the largest 32-bit value (4294967295), an object in place of the
  // list, and more text after the document.
  const char* cases[] = {
      "",
      "{}",
      R"({"clients": [{"fingerprint": "a", "name": "n"}]})",
      R"({"clients": [{"fingerprint": "a", "name": "n", "paired_unix": 1, "name": "m"}]})",
      R"({"clients": [{"fingerprint": "a", "name": "n", "paired_unix": -1}]})",
      R"({"clients": [{"fingerprint": "a", "name": "n", "paired_unix": 1, "push_platform": 4294967296}]})",
      R"({"clients": {}})",
      R"({"clients": []} [])",
  };
  for (auto text : cases) {
    TempDir t;
    write(t.path() / "clients.json", text);
    auto s = Store::open(t.path());
    ASSERT_FALSE(s.ok()) << text;
    // Whatever the cause, the outermost message is the same and names the file.
    EXPECT_EQ(s.error().message(), fmt::format("{} není platný JSON", (t.path() / "clients.json").string())) << text;
  }
  TempDir t;
  // 0xC3 opens a two-byte UTF-8 sequence, but a quote follows it, so the file is not valid UTF-8.
  // That is reported as a failed read and not as bad JSON.
  write(t.path() / "clients.json", "{\"clients\": [], \"x\": \"\xC3\"}");
  auto s = Store::open(t.path());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), fmt::format("čtení {}", (t.path() / "clients.json").string()));
}

TEST(StoreClients, StrayTemporaryFileIsIgnored) {
  TempDir t;
  // Such a file can remain when a save stops before its rename. Opening must not parse it, and the
  // next save must be able to overwrite it and rename it away.
  write(t.path() / "clients.new", "garbage");
  auto s = open_ok(t.path());
  EXPECT_TRUE(s.clients.empty());
  ASSERT_TRUE(s.add_client(kFp, "A", 1).ok());
  EXPECT_FALSE(fs::exists(t.path() / "clients.new"));
}

TEST(AuthorizedClientJson, CompactFormAndReading) {
  // The quotes inside the name check that escaping works in both directions.
  AuthorizedClient c{"ab", "Pixel \"7\"", 5, std::nullopt, "", 0};
  EXPECT_EQ(c.compact(),
            R"({"fingerprint":"ab","name":"Pixel \"7\"","paired_unix":5,"last_connected_unix":null,"push_token":"","push_platform":0})");
  auto back = AuthorizedClient::parse(c.compact());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, c);
  // The round trip is repeated with a number, because the first one covered only the null form of
  // this field.
  c.last_connected_unix = 9;
  EXPECT_EQ(*AuthorizedClient::parse(c.compact()), c);

  // Parsing a single client names the exact field at fault, unlike opening a store, whose outer
  // message names only the file.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"name":"n","paired_unix":1})", "missing field `fingerprint`"},
      {R"({"fingerprint":"a","paired_unix":1})", "missing field `name`"},
      {R"({"fingerprint":"a","name":"n"})", "missing field `paired_unix`"},
      {R"({"fingerprint":"a","fingerprint":"b","name":"n","paired_unix":1})", "duplicate field `fingerprint`"},
  };
  for (const auto& k : cases) {
    auto r = AuthorizedClient::parse(k.text);
    ASSERT_FALSE(r.ok()) << k.text;
    EXPECT_EQ(r.error().message(), k.error);
  }
}

/// Fails the n-th write or sync after writing part of the bytes, like a full disk.
struct FailingDisk : server::store::Disk {
  // Compared with the count of writes made so far, so -1 matches none. Setting it to the current
  // count fails the very next write: after three writes the count is 3, and the next one has index
  // 3.
  int fail_write_at = -1;  ///< index of the write that fails
  int fail_sync_at = -1;
  // Failed calls are counted too, so the counter moves past the chosen index and the calls after a
  // failure work again without resetting anything.
  int writes = 0;
  int syncs = 0;
  kernel::Result<void> write(int fd, std::span<const std::uint8_t> bytes) override {
    if (writes++ == fail_write_at) {
      (void)Disk::write(fd, bytes.first(bytes.size() / 2));
      // By now the first half of the bytes is in the file, so the store has a torn frame to deal
      // with and not merely an error.
      return kernel::Error("No space left on device");
    }
    return Disk::write(fd, bytes);
  }
  kernel::Result<void> sync(int fd) override {
    // The bytes written before stay in the file; only the flush is reported as failed.
    if (syncs++ == fail_sync_at) return kernel::Error("Input/output error");
    return Disk::sync(fd);
  }
  // A switch, not an index: directory flushes keep failing until the test clears it.
  bool fail_sync_dir = false;
  kernel::Result<void> sync_dir(const std::filesystem::path& dir) override {
    if (fail_sync_dir) return kernel::Error("Input/output error");
    return Disk::sync_dir(dir);
  }
};

TEST(StoreClients, TemporaryFileIsFlushedBeforeTheRename) {
  TempDir t;
  auto disk = std::make_shared<FailingDisk>();
  // The test keeps its own pointer to the disk so that it can read the counters and plan failures
  // while the store uses it. The null second option replaces the fixed id source some other tests
  // pass.
  auto s = open_ok(t.path(), {disk, nullptr});
  ASSERT_TRUE(s.add_client(kFp, "A", 1).ok());
  // One save makes one file flush. Flushes of the directory go through sync_dir and are not in
  // this count.
  EXPECT_EQ(disk->syncs, 1);
  const auto before = read(t.path() / "clients.json");

  // The count is 1 now, so the flush with index 1, the one for the next save, will fail.
  disk->fail_sync_at = disk->syncs;
  auto r = s.add_client("b", "B", 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(fmt::format("{:#}", r.error()),
            fmt::format("zápis {}: Input/output error", (t.path() / "clients.new").string()));
  EXPECT_EQ(read(t.path() / "clients.json"), before);  // an unflushed file is never renamed over it
  EXPECT_EQ(s.clients.size(), 2u);                   // the change stays in memory
  // The list in memory still holds both clients, so saving again is enough. This flush has index
  // 2, past the failing one, and goes through.
  ASSERT_TRUE(s.write_clients().ok());
  EXPECT_EQ(open_ok(t.path()).clients.size(), 2u);
}

// --- Conversation event files -------------------------------------------------

TEST(StoreEvents, EventsSurviveARestartByteForByte) {
  TempDir t;
  ConversationId id{};
  std::string file;
  {
    // A fixed id source makes the directory name known in advance.
    auto s = open_ok(t.path(), {nullptr, [] { return id_of(0x5a); }});
    id = *s.create(100);
    EXPECT_EQ(id, id_of(0x5a));
    EXPECT_EQ(s.conversation_dir(id), t.path() / "conversations" / "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
    // Creating a conversation makes no event file; that appears with the first event.
    EXPECT_FALSE(fs::exists(s.conversation_dir(id) / "events.frames"));
    // The conversation takes its name from the first line of the prompt, so "Ahoj\ndruhý řádek"
    // gives "Ahoj".
    auto e1 = s.write_event(id, EventKind::PromptAccepted{"Ahoj\ndruhý řádek", 1, 0}, 200);
    auto e2 = s.write_event(id, EventKind::TextDelta{"odpověď"}, 201);
    auto e3 = s.write_event(id, EventKind::TurnFinished{"hotovo"}, 202);
    ASSERT_TRUE(e1.ok() && e2.ok() && e3.ok());
    EXPECT_EQ(e3->seq, 3u);
    EXPECT_EQ(s.get_mut(id)->name, "Ahoj");
    EXPECT_EQ(s.last, id);
    // The file must be the frames one after another, with no header and nothing between them.
    Bytes expected;
    for (const auto& e : {*e1, *e2, *e3}) {
      auto f = server::store::event_frame(e).value();
      expected.insert(expected.end(), f.begin(), f.end());
    }
    file = read(s.conversation_dir(id) / "events.frames");
    EXPECT_EQ(file, std::string(expected.begin(), expected.end()));
  }
  // No file holds the name or the last conversation as such: both have to be worked out again from
  // the events and the file times.
  auto s = open_ok(t.path());
  ASSERT_EQ(s.conversations.size(), 1u);
  const auto& c = s.conversations.at(id);
  ASSERT_EQ(c.events.size(), 3u);
  EXPECT_EQ(c.events[2], (Event{3, EventKind::TurnFinished{"hotovo"}}));
  EXPECT_EQ(c.name, "Ahoj");
  EXPECT_EQ(s.last, id);
  EXPECT_GT(c.updated, 0u);  // the file's modification time
  // Encoding the loaded events again must give the same bytes, so nothing was lost or altered by
  // reading them.
  Bytes again;
  for (const auto& e : c.events) {
    auto f = server::store::event_frame(e).value();
    again.insert(again.end(), f.begin(), f.end());
  }
  EXPECT_EQ(std::string(again.begin(), again.end()), file);
}

TEST(StoreEvents, IncompleteLastFrameIsCutBack) {
  TempDir t;
  const auto dir = t.path() / "conversations" / std::string(32, '1');
  const auto path = dir / "events.frames";
  fs::create_directories(dir);
  append(path, frame_of(1, EventKind::TextDelta{"a"}));
  const auto whole = fs::file_size(path);
  // These two bytes begin a frame, a length and a type, but the body they announce never follows.
  append(path, {0x05, 0x03});
  {
    tarvo_test::LogCapture log;
    auto s = open_ok(t.path());
    EXPECT_TRUE(log.contains(fmt::format("warning stav: {} končí neúplným rámcem (2 B), zahazuji ho", path.string())));
    // The tail has to be cut from the file itself. If it were only skipped in memory, the next
    // event would be appended behind the torn bytes and could not be read.
    EXPECT_EQ(fs::file_size(path), whole);
    ConversationId id{};
    id.fill(0x11);
    ASSERT_EQ(s.conversations.at(id).events.size(), 1u);
    ASSERT_TRUE(s.write_event(id, EventKind::TextDelta{"b"}, 5).ok());
  }
  // The second opening logs nothing and finds event 2 right after event 1, so the cut and the
  // later append left a whole file.
  tarvo_test::LogCapture log;
  auto s = open_ok(t.path());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(s.conversations.begin()->second.events.back(), (Event{2, EventKind::TextDelta{"b"}}));
}

// Only an unfinished tail is cut back. Whole frames that break the rules stop the opening: the
// numbers must run 1, 2, 3 without a gap, so 1, 2, 4 lacks event 3 and a file that starts at 2
// lacks event 1, and each frame must be an event.
TEST(StoreEvents, DefectiveFilesFailOpening) {
  const auto dir_name = std::string(32, 'f');
  struct Case {
    std::vector<Bytes> frames;
    std::string error;  // {} is the file's path
  } cases[] = {
      {{frame_of(1, EventKind::TextDelta{"1"}), frame_of(2, EventKind::TextDelta{"2"}),
        frame_of(4, EventKind::TextDelta{"4"})},
       "záznam {} je poškozený: chybí událost 3"},
      {{frame_of(2, EventKind::TextDelta{"2"})}, "záznam {} je poškozený: chybí událost 1"},
      {{frame_of(1, EventKind::TextDelta{"1"}), server::store::frame(4, Bytes{0xA0}).value()},
       "{} obsahuje zprávu typu 4, čekala se událost"},
  };
  for (const auto& c : cases) {
    TempDir t;
    const auto path = t.path() / "conversations" / dir_name / "events.frames";
    fs::create_directories(path.parent_path());
    for (const auto& f : c.frames) append(path, f);
    auto s = Store::open(t.path());
    ASSERT_FALSE(s.ok()) << c.error;
    // The pattern comes from the table at run time, so fmt needs runtime() in place of its
    // compile-time check.
    EXPECT_EQ(fmt::format("{:#}", s.error()), fmt::format(fmt::runtime(c.error), path.string()));
  }
  // A frame announcing more than 1 MiB.
  TempDir t;
  const auto path = t.path() / "conversations" / dir_name / "events.frames";
  fs::create_directories(path.parent_path());
  // Only a length one above the limit and a type byte, with no body. It must be refused as a
  // defect and not be taken for an unfinished last frame and cut away.
  Bytes head;
  ASSERT_TRUE(kernel::frame::write_varint(kernel::frame::kBodyLimit + 1, head).ok());
  head.push_back(3);
  append(path, head);
  auto s = Store::open(t.path());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(fmt::format("{:#}", s.error()).find(path.string()), std::string::npos);
}

TEST(StoreEvents, ZeroTailAfterLastFrameIsCutBack) {
  // What a crash leaves when the file's size reached the disk but its data did not.
  for (std::size_t zeros : {2u, 3u, 4096u}) {
    TempDir t;
    const auto dir = t.path() / "conversations" / std::string(32, '1');
    const auto path = dir / "events.frames";
    fs::create_directories(dir);
    append(path, frame_of(1, EventKind::PromptAccepted{"a", 1, 0}));  // its body ends in a zero byte
    // Taken before the zeros are added. Cutting every zero at the end would also remove the last
    // byte of the event's body and leave the file shorter than this.
    const auto whole = fs::file_size(path);
    append(path, Bytes(zeros, 0));
    tarvo_test::LogCapture log;
    auto s = open_ok(t.path());
    EXPECT_TRUE(log.contains(
        fmt::format("warning stav: {} končí neúplným rámcem ({} B), zahazuji ho", path.string(), zeros)))
        << zeros;
    EXPECT_EQ(fs::file_size(path), whole);
    EXPECT_EQ(s.conversations.begin()->second.events.size(), 1u);
  }
}

TEST(StoreEvents, DirectoryNamesThatAreNoIds) {
  TempDir t;
  fs::create_directories(t.path() / "conversations" / "zz");
  fs::create_directories(t.path() / "conversations" / "abc");
  fs::create_directories(t.path() / "conversations" / std::string(30, 'a'));
  // Upper-case digits are accepted, so this name is the id whose bytes are all 0xbb.
  fs::create_directories(t.path() / "conversations" / std::string(32, 'B'));  // either case
  write(t.path() / "conversations" / "notes.txt", "x");
  tarvo_test::LogCapture log;
  auto s = open_ok(t.path());
  EXPECT_TRUE(log.contains("warning state: zz není identifikátor Konverzace, přeskakuji"));
  EXPECT_TRUE(log.contains("warning state: abc není identifikátor Konverzace, přeskakuji"));
  EXPECT_EQ(log.count("není identifikátor"), 2u);
  ASSERT_EQ(s.conversations.size(), 1u);
  EXPECT_EQ(s.conversations.begin()->first, id_of(0xbb));
  EXPECT_TRUE(s.conversations.begin()->second.events.empty());  // no event file: empty
  // The time comes from the event file, and there is none here, so it stays 0.
  EXPECT_EQ(s.conversations.begin()->second.updated, 0u);
}

TEST(StoreEvents, LastIsTheNewestWithTiesToTheGreaterId) {
  TempDir t;
  for (std::uint8_t b : {0x01, 0x02, 0x03}) {
    const auto path = t.path() / "conversations" / kernel::frame::to_hex(id_of(b)) / "events.frames";
    fs::create_directories(path.parent_path());
    append(path, frame_of(1, EventKind::TextDelta{"x"}));
    // The first value is the access time, the same for all three; the second is the modification
    // time, which decides here: 2000 for id 01 and 1500 for the others.
    struct utimbuf times {1000, b == 0x01 ? 2000 : 1500};
    ::utime(path.c_str(), &times);
  }
  {
    // The newest file wins even though its id is the smallest.
    auto s = open_ok(t.path());
    EXPECT_EQ(s.last, id_of(0x01));
  }
  // Now all three files have the time 1500, so only the id can decide. The store is opened anew
  // because the times are read at opening.
  struct utimbuf same {1000, 1500};
  ::utime((t.path() / "conversations" / kernel::frame::to_hex(id_of(1)) / "events.frames").c_str(), &same);
  auto s = open_ok(t.path());
  EXPECT_EQ(s.last, id_of(0x03));
  EXPECT_EQ(s.conversations.at(id_of(3)).updated, 1500u);
}

TEST(StoreEvents, LastOrCreate) {
  TempDir t;
  auto s = open_ok(t.path(), {nullptr, [] { return id_of(0x42); }});
  EXPECT_FALSE(s.last);
  auto made = s.last_or_create(10);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, id_of(0x42));
  EXPECT_TRUE(fs::is_directory(s.conversation_dir(*made)));
  EXPECT_FALSE(fs::exists(s.conversation_dir(*made) / "events.frames"));
  EXPECT_EQ(*s.last_or_create(11), id_of(0x42));

  // `last` gone: the newest one is chosen and remembered.
  s.conversations.emplace(id_of(0x01), kernel::conversation::Conversation(id_of(0x01), 50));
  // This id belongs to no conversation. Of the two that exist, 0x42 was made with time 10 and 0x01
  // with time 50, so the later time wins over the greater id.
  s.last = id_of(0x99);
  EXPECT_EQ(*s.last_or_create(12), id_of(0x01));
  EXPECT_EQ(s.last, id_of(0x01));
}

// A Server killed in the middle leaves its conversations as they were: the
// next start closes whatever they leave open, and the closing is stored.
TEST(StoreEvents, WhatACutRunLeftOpenIsClosedAndStored) {
  using K = EventKind;
  namespace conv = kernel::conversation;
  // The agent's own turn is marked by a pair of system notes with fixed texts, and a cut prompt
  // turn ends in an agent error. The shared constants keep these expected events equal to what the
  // store writes.
  const K cut_turn = K::AgentError{11, std::string(conv::kCutTurnReason)};
  const K own = K::SystemNote{std::string(conv::kOwnTurnNote)};
  const K own_end = K::SystemNote{std::string(conv::kOwnTurnEndNote)};
  // The stored events are in the file before the opening; the closing events are exactly what
  // close_cut_turns must add after them, in that order. An empty closing means that the
  // conversation must stay untouched.
  struct Case {
    const char* what;
    std::vector<K> stored;
    std::vector<K> closing;
  };
  // What is left open is closed from the inside out: first the approval, as refused, then the
  // tool, with exit code 1, then the agent's own turn, and last the prompt's turn. An approval can
  // also be open after its turn has ended, and then it alone is closed.
  const std::vector<Case> cases = {
      {"a turn with a tool waiting for approval",
       {K::PromptAccepted{"a", 1, 0}, K::TextDelta{"x"}, K::ToolStarted{"Bash", "sleep"}, K::ApprovalRequest{7, "?", 9}},
       {K::ApprovalResolved{7, false}, K::ToolFinished{1, ""}, cut_turn}},
      {"a turn after its tool ended", {K::PromptAccepted{"a", 1, 0}, K::ToolStarted{"Read", "a"}, K::ToolFinished{0, "ok"}},
       {cut_turn}},
      {"the second turn after a finished one",
       {K::PromptAccepted{"a", 1, 0}, K::TurnFinished{"s"}, K::PromptAccepted{"b", 2, 0}}, {cut_turn}},
      {"ended turns", {K::PromptAccepted{"a", 1, 0}, K::TurnFinished{"s"}, K::PromptAccepted{"b", 2, 0}, K::Interrupted{}},
       {}},
      {"the agent's own turn after an ended one, with a tool",
       {K::PromptAccepted{"a", 1, 0}, K::TurnFinished{"s"}, own, K::ToolStarted{"Bash", "x"}},
       {K::ToolFinished{1, ""}, own_end}},
      {"the agent's own turn inside a prompt's", {K::PromptAccepted{"a", 1, 0}, own, K::TextDelta{"x"}},
       {own_end, cut_turn}},
      {"the agent's own turn that ended", {own, K::TextDelta{"x"}, own_end}, {}},
      {"an approval left open after its turn ended",
       {K::PromptAccepted{"a", 1, 0}, K::ApprovalRequest{3, "?", 9}, K::AgentError{11, "pryč"}},
       {K::ApprovalResolved{3, false}}},
      {"no events", {}, {}},
  };
  TempDir t;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case is a conversation of its own in one shared directory. Its id bytes are the index
    // plus one, so id[0] - 1 leads back to the case in the messages below.
    auto dir = t.path() / "conversations" / kernel::frame::to_hex(id_of(static_cast<std::uint8_t>(i + 1)));
    fs::create_directories(dir);
    Bytes bytes;
    // Sequence numbers start at 1, hence n + 1 for the index n.
    for (std::size_t n = 0; n < cases[i].stored.size(); ++n) {
      auto f = frame_of(n + 1, cases[i].stored[n]);
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    // The case without events still gets a file, of length zero, which must open as an empty
    // conversation.
    append(dir / "events.frames", bytes);
  }
  std::optional<ConversationId> last;
  {
    auto s = open_ok(t.path());
    // Remembered before the closing, which appends events but must not make another conversation
    // the last one.
    last = s.last;
    auto closed = s.close_cut_turns(500);
    ASSERT_TRUE(closed.ok()) << fmt::format("{:#}", closed.error());
    EXPECT_EQ(s.last, last) << "closing is no new activity";
    // The result lists only the conversations that got events, in ascending id order; with these
    // cases that is 1, 2, 3, 5, 6 and 8.
    std::vector<ConversationId> expected;
    for (std::size_t i = 0; i < cases.size(); ++i)
      if (!cases[i].closing.empty()) expected.push_back(id_of(static_cast<std::uint8_t>(i + 1)));
    EXPECT_EQ(*closed, expected);
    // This holds for all conversations, including those that needed no closing.
    for (const auto& [id, c] : s.conversations) {
      EXPECT_FALSE(c.open_tool()) << cases[id[0] - 1].what;
      EXPECT_TRUE(c.pending_approvals().empty()) << cases[id[0] - 1].what;
    }
  }
  // Stored: read back after a restart, and nothing more to close.
  auto s = open_ok(t.path());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto& c = s.conversations.at(id_of(static_cast<std::uint8_t>(i + 1)));
    std::vector<K> after;
    // The number of stored events is also the last stored sequence number, so from() yields just
    // what the closing added.
    for (auto e : c.from(cases[i].stored.size())) after.push_back(e.kind);
    EXPECT_EQ(after, cases[i].closing);
  }
  // The closing events leave nothing open, so running it a second time must report no
  // conversation.
  auto again = s.close_cut_turns(600);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

TEST(StoreEvents, UnknownConversationWritesNothing) {
  TempDir t;
  auto s = open_ok(t.path());
  auto r = s.write_event(id_of(0xab), EventKind::TextDelta{"x"}, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(fmt::format("{:#}", r.error()), "Konverzace abababababababababababababababab neexistuje");
  // The id is checked before anything is created, so the failed call leaves no directory behind.
  EXPECT_FALSE(fs::exists(s.conversation_dir(id_of(0xab))));
}

TEST(StoreEvents, FailedAppendLeavesNeitherTornFrameNorGap) {
  TempDir t;
  auto disk = std::make_shared<FailingDisk>();
  ConversationId id{};
  {
    auto s = open_ok(t.path(), {disk, nullptr});
    id = *s.create(1);
    ASSERT_TRUE(s.write_event(id, EventKind::TextDelta{"one"}, 2).ok());
    const auto path = s.conversation_dir(id) / "events.frames";
    // The length with one whole event; both failures below must bring the file back to it.
    const auto length = fs::file_size(path);

    disk->fail_write_at = disk->writes;  // half the frame reaches the file, then the disk is full
    auto r = s.write_event(id, EventKind::PromptAccepted{"first prompt", 1, 0}, 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(fmt::format("{:#}", r.error()), fmt::format("zápis do {}: No space left on device", path.string()));
    EXPECT_EQ(fs::file_size(path), length);
    // The reference stays in use through the next failure, so it shows what the store undoes in
    // the live conversation.
    const auto& c = s.conversations.at(id);
    EXPECT_EQ(c.events.size(), 1u);
    EXPECT_EQ(c.name, "");  // the derived name went with the event
    // The failed event carried time 3, so the time has to go back to that of the event before it.
    EXPECT_EQ(c.updated, 2u);

    disk->fail_sync_at = disk->syncs;  // written whole, but the flush fails
    r = s.write_event(id, EventKind::ApprovalRequest{7, "rm", 0}, 4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(fs::file_size(path), length);
    // Whatever the event changed in memory is undone with it, here the open approval it had added.
    EXPECT_TRUE(c.open_approvals.empty());

    auto next = s.write_event(id, EventKind::TextDelta{"two"}, 5);
    ASSERT_TRUE(next.ok());
    // The two failed events used up no numbers. Had one been kept, the file would have a gap and
    // the next opening would be refused.
    EXPECT_EQ(next->seq, 2u);
  }
  auto s = open_ok(t.path());
  const auto& events = s.conversations.at(id).events;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (Event{2, EventKind::TextDelta{"two"}}));
}

TEST(StoreEvents, FlushedFrameCountsEvenWhenTheDirectoryFlushFails) {
  TempDir t;
  auto disk = std::make_shared<FailingDisk>();
  ConversationId id{};
  {
    auto s = open_ok(t.path(), {disk, nullptr});
    id = *s.create(1);
    disk->fail_sync_dir = true;  // the first append creates the file, then its directory flush fails
    tarvo_test::LogCapture log;
    auto first = s.write_event(id, EventKind::TextDelta{"one"}, 2);
    ASSERT_TRUE(first.ok());
    // The frame itself was flushed, so the failed directory flush is only logged. Reporting an
    // error would make the caller believe an event lost that the file holds.
    EXPECT_EQ(log.count("warning state: zápis adresáře"), 1u);
    disk->fail_sync_dir = false;
    auto second = s.write_event(id, EventKind::TextDelta{"two"}, 3);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->seq, 2u);
  }
  auto s = open_ok(t.path());
  EXPECT_EQ(s.conversations.at(id).events.size(), 2u);
}

TEST(StoreEvents, ReadyFrameAppendAndItsFailure) {
  TempDir t;
  auto disk = std::make_shared<FailingDisk>();
  auto s = open_ok(t.path(), {disk, nullptr});
  auto id = *s.create(1);
  // The test changes the conversation directly through this pointer, as append_ready_frame
  // expects: the event is made in memory first and stored afterwards.
  auto& c = *s.get_mut(id);
  c.queue_prompt({"Napiš test", {}, 4, false}, 2);
  // Taking the prompt already makes its event and sets the name, before a single byte is in the
  // file. A failed append therefore has to undo all of it.
  auto taken = c.take_prompt(2);
  ASSERT_TRUE(taken);
  EXPECT_EQ(c.name, "Napiš test");

  disk->fail_write_at = disk->writes;
  auto r = s.append_ready_frame(id, server::store::event_frame(taken->event).value());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(c.events.empty());
  EXPECT_EQ(c.name, "");
  EXPECT_FALSE(c.current);  // the prompt waits again
  EXPECT_FALSE(c.running_since);
  ASSERT_EQ(c.queue.size(), 1u);
  EXPECT_EQ(c.queue.front().request_id, 4u);
  // The failed append created the file. It is cut back to zero bytes but not deleted.
  EXPECT_EQ(fs::file_size(s.conversation_dir(id) / "events.frames"), 0u);

  // The same prompt can be taken again after the failure, now with time 3, and its event is the
  // one the file ends up holding.
  auto retaken = c.take_prompt(3);
  ASSERT_TRUE(retaken);
  auto again = retaken->event;
  ASSERT_TRUE(s.append_ready_frame(id, server::store::event_frame(again).value()).ok());
  EXPECT_EQ(s.last, id);
  // Something that is not an event frame never reaches the file.
  EXPECT_FALSE(s.append_ready_frame(id, server::store::frame(4, Bytes{0xA0}).value()).ok());
  // A lone length byte is no whole frame, so it is refused before it reaches the file.
  EXPECT_FALSE(s.append_ready_frame(id, Bytes{0x05}).ok());
  auto two = server::store::event_frame(Event{2, EventKind::TextDelta{"a"}}).value();
  two.insert(two.end(), two.begin(), two.end());
  EXPECT_FALSE(s.append_ready_frame(id, two).ok());
  auto reopened = open_ok(t.path());
  EXPECT_EQ(reopened.conversations.at(id).events, (std::vector<Event>{again}));
}

TEST(StoreEvents, WhoSentAnAcceptedPromptAndWhenSurviveARestart) {
  using kernel::conversation::Repeat;
  TempDir t;
  const ConversationId id = id_of(0x11), old = id_of(0x22);
  {
    // The id is chosen here so that its directory name, 32 times "1", can be written out below.
    auto s = open_ok(t.path(), {nullptr, [&] { return id; }});
    ASSERT_EQ(*s.create(1), id);
    auto& c = *s.get_mut(id);
    // The last value, 42, is the sender. It is not part of the event, so append_ready_frame has to
    // add it to the stored frame by itself.
    c.queue_prompt({"pokračuj", {}, 7, false, 0, 42}, 500);
    auto taken = c.take_prompt(500);
    ASSERT_TRUE(taken);
    ASSERT_TRUE(s.append_ready_frame(id, server::store::event_frame(taken->event).value()).ok());
    // The other way to the file: write_event is given the sender, 43, as its last argument.
    ASSERT_TRUE(s.write_event(id, EventKind::PromptAccepted{"ukázka", 8, 0}, 600, 43).ok());
  }
  // A file of today's form: the same events, read by today's decoder as they
  // were; only the file's frames hold the record.
  const auto bytes = read(t.path() / "conversations" / std::string(32, '1') / "events.frames");
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  std::vector<Event> decoded;
  // Each round reads one frame and moves on by the bytes it used, so the loop ends only if the
  // file consists of whole frames.
  while (!rest.empty()) {
    auto f = kernel::frame::read_frame(rest);
    ASSERT_TRUE(f && f->ok());
    auto m = kernel::messages::Conversational::from_body(f->value().kind, f->value().body);
    ASSERT_TRUE(m.ok());
    decoded.push_back(*m->get_if<Event>());
    // The sender sits in the body under a key of its own, which the ordinary decoder passes over.
    EXPECT_NE(kernel::frame::read_map(f->value().body)->count(server::store::kTakenSenderKey), 0u);
    rest = rest.subspan(f->value().used);
  }
  EXPECT_EQ(decoded, (std::vector<Event>{{1, EventKind::PromptAccepted{"pokračuj", 7, 0}},
                                         {2, EventKind::PromptAccepted{"ukázka", 8, 0}}}));
  // One written before senders were stored.
  fs::create_directories(t.path() / "conversations" / std::string(32, '2'));
  write(t.path() / "conversations" / std::string(32, '2') / "events.frames",
        [] {
          // event_frame is given the event alone, so this frame has no sender key.
          auto f = server::store::event_frame({1, EventKind::PromptAccepted{"pokračuj", 7, 0}}).value();
          return std::string(f.begin(), f.end());
        }());

  auto s = open_ok(t.path());
  const auto& c = s.conversations.at(id);
  // The answer is the sequence number of the first acceptance. Request id, text and sender match,
  // and 510 is ten seconds after the prompt was taken at 500.
  EXPECT_EQ(c.repeat_of(7, "pokračuj", 0, 0, 42, 510), Repeat{1});
  EXPECT_EQ(c.repeat_of(8, "ukázka", 0, 0, 43, 610), Repeat{2});
  EXPECT_FALSE(c.repeat_of(7, "pokračuj", 0, 0, 41, 510));  // another sender
  // Everything matches except the time, which is one second past the resend window.
  EXPECT_FALSE(c.repeat_of(7, "pokračuj", 0, 0, 42, 500 + kernel::conversation::kResendWindowS + 1));
  // Without a sender in the file, nobody's prompt repeats it.
  EXPECT_FALSE(s.conversations.at(old).repeat_of(7, "pokračuj", 0, 0, 42, 510));
}

TEST(StoreEvents, OversizedEventIsShortenedToFit) {
  TempDir t;
  auto s = open_ok(t.path());
  auto id = *s.create(1);
  // More than 2 MiB of text, about twice what a frame body may hold.
  std::string output;
  while (output.size() < 2 * 1024 * 1024) output += "řádek výstupu nástroje\n";
  auto e = s.write_event(id, EventKind::ToolFinished{1, output}, 2);
  ASSERT_TRUE(e.ok()) << fmt::format("{:#}", e.error());
  const auto* shortened = e->kind.get_if<EventKind::ToolFinished>();
  ASSERT_TRUE(shortened);
  EXPECT_EQ(shortened->exit_code, 1);
  EXPECT_LT(shortened->output.size(), output.size());
  EXPECT_GT(shortened->output.size(), 1000000u);  // only as much as needed is cut
  EXPECT_TRUE(shortened->output.ends_with("\u2026"));
  // The ellipsis takes three bytes in UTF-8. Without them the text must be an unchanged beginning
  // of the original.
  EXPECT_TRUE(output.starts_with(shortened->output.substr(0, shortened->output.size() - 3)));
  EXPECT_EQ(s.get_mut(id)->events.back(), *e);  // memory holds what the file holds

  // A ready frame over the limit is shortened the same way.
  auto& c = *s.get_mut(id);
  auto big = c.writer(EventKind::TextDelta{output}, 3);
  ASSERT_TRUE(s.append_ready_frame(id, server::store::event_frame(big).value()).ok());
  EXPECT_LT(c.events.back().kind.get_if<EventKind::TextDelta>()->text.size(), output.size());

  // Equal events after reopening show that both were shortened in memory exactly as in the file.
  auto reopened = open_ok(t.path());
  EXPECT_EQ(reopened.conversations.at(id).events, c.events);
  // A frame that already fits is left alone.
  Event small{1, EventKind::TextDelta{"x"}};
  server::store::fit_to_frame(small);
  EXPECT_EQ(small, (Event{1, EventKind::TextDelta{"x"}}));
}

// The stored frames come back as the event file holds them: within the
// limits (at least one frame), after a failed append, after reopening, and
// not at all once the file no longer matches.
TEST(StoreEvents, StoredFramesAreReadAsTheFileHoldsThem) {
  TempDir t;
  auto disk = std::make_shared<FailingDisk>();
  ConversationId id{};
  fs::path path;
  // Asks for the frames after a given sequence number and compares them with the same stretch of
  // the file, read independently. The last argument is the number of frames expected back.
  auto check = [&](Store& s, std::uint64_t after, std::size_t max_frames, std::size_t max_bytes,
                   std::size_t want) {
    const std::string file = read(path);
    Bytes out{0xee};  // appended to, not replaced
    std::vector<std::size_t> sizes;
    auto n = s.read_frames(id, after, max_frames, max_bytes, out, sizes);
    ASSERT_TRUE(n) << after;
    EXPECT_EQ(*n, want);
    ASSERT_EQ(sizes.size(), want);
    // Becomes the byte offset of the first wanted frame. Numbers start at 1 without gaps, so
    // skipping as many frames as the value of after lands just behind that event.
    std::size_t from = 0;
    for (std::uint64_t seq = 0; seq < after; ++seq)
      from += kernel::frame::read_frame(std::span(reinterpret_cast<const std::uint8_t*>(file.data()) + from,
                                                  file.size() - from))->value().used;
    // The sizes have to add up to the bytes delivered, so a wrong size, order or starting point
    // makes the comparison fail.
    std::size_t total = 0;
    for (auto size : sizes) total += size;
    EXPECT_EQ(std::string(out.begin() + 1, out.end()), file.substr(from, total)) << after;
  };
  {
    auto s = open_ok(t.path(), {disk, nullptr});
    id = *s.create(1);
    path = s.conversation_dir(id) / "events.frames";
    ASSERT_TRUE(s.write_event(id, EventKind::TextDelta{"one"}, 2).ok());
    // This frame is written in part and cut off again. It must not shift the places where the
    // later frames are looked for.
    disk->fail_write_at = disk->writes;
    ASSERT_FALSE(s.write_event(id, EventKind::TextDelta{"lost"}, 2).ok());
    // Events 2 to 5 have texts of 200 to 500 bytes, so frames taken from a wrong place would not
    // match by chance.
    for (int i = 2; i <= 5; ++i)
      ASSERT_TRUE(s.write_event(id, EventKind::TextDelta{std::string(std::size_t(i) * 100, 'x')}, 3).ok());
    check(s, 0, 256, 1 << 20, 5);
    // Four frames follow event 1, but the limit on their number stops at two.
    check(s, 1, 2, 1 << 20, 2);
    check(s, 2, 256, 1, 1);  // a frame larger than the limit still goes
    // Nothing follows the last event. That is an answer with zero frames, not a failure.
    check(s, 5, 256, 1 << 20, 0);
  }
  append(path, {0x05, 0x03});  // cut back at the opening
  {
    auto s = open_ok(t.path());
    check(s, 0, 256, 1 << 20, 5);
    ASSERT_TRUE(s.write_event(id, EventKind::TextDelta{"six"}, 4).ok());
    // After event 3 come 4 and 5 from before the restart and 6 from after it, so old and new
    // frames are found together.
    check(s, 3, 256, 1 << 20, 3);

    // Another program changed the file: nothing is read from it.
    std::string changed = read(path);
    // The first frame is short enough for a one-byte length, so index 1 is its type. The file
    // keeps its size, and only its contents can show the change.
    changed[1] = 0x04;
    write(path, changed);
    Bytes out;
    std::vector<std::size_t> sizes;
    tarvo_test::LogCapture log;
    EXPECT_FALSE(s.read_frames(id, 0, 256, 1 << 20, out, sizes));
    // A refused read must leave both outputs as they were, with no frames half delivered.
    EXPECT_TRUE(out.empty() && sizes.empty());
    EXPECT_TRUE(log.contains("neodpovídá uloženým událostem"));
    // An unknown conversation gives no result either, instead of an empty list of frames.
    EXPECT_FALSE(s.read_frames(id_of(9), 0, 256, 1 << 20, out, sizes));
  }
}

}  // namespace
