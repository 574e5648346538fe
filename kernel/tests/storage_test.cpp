/*
 * Exercises the client's on-disk storage in real temporary directories. The current pairing lies
 * in `pairing`, a copy of it under `connections/<fingerprint>`, and the server's data in the
 * partition `servers/<fingerprint>`, or `servers/no-pairing` while there is none. Saving, leaving,
 * activating and forgetting move the storage between these, so the tests look at both the files
 * and the partition after a step. Events are appended to a file per conversation with consecutive
 * numbers from 1. Several tests change files behind the storage's back to see that it follows the
 * disk.
 */
#include "kernel/src/client/storage.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using kernel::messages::Event;
using kernel::messages::EventKind;
using kernel::storage::PairingRecord;
using kernel::storage::Storage;
using tarvo_test::read;
using tarvo_test::TempDir;
using tarvo_test::write;

// 64 lowercase hex digits is the form a fingerprint must have, since it also names a file and a
// directory.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

PairingRecord record(std::string fingerprint, std::string name) {
  PairingRecord r;
  r.server_fingerprint = std::move(fingerprint);
  r.server_name = std::move(name);
  r.address = "127.0.0.1:4433";
  return r;
}

Event text_event(std::uint64_t seq, std::string text) {
  return Event{seq, EventKind::TextDelta{.text = std::move(text)}};
}

using tarvo_test::mode_of;

// Calls error() without a check, which works inside assertion messages because they are evaluated
// only after the assertion has failed.
std::string error_text(const auto& result) { return result.error().full(); }

TEST(PairingRecordFile, EncodesTheKnownForm) {
  PairingRecord r;
  r.server_fingerprint = kA;
  r.server_name = "Můj PC";
  r.address = "192.168.1.20:4433";
  r.secret = {'s'};
  r.token = kernel::storage::Bytes{1, 2};
  // The name and address are written in hex, so no character in them can break the line format:
  // "ů" is c5 af in UTF-8, hence 4dc5af6a205043. The server fingerprint stays plain, and an empty
  // service fingerprint keeps its line.
  EXPECT_EQ(r.encode(),
            "server_fingerprint=" + kA +
                "\nserver_name=4dc5af6a205043\naddress=3139322e3136382e312e32303a34343333\n"
                "service_fingerprint=\nsecret=73\ntoken=0102\n");
  auto back = PairingRecord::decode(r.encode());
  ASSERT_TRUE(back.ok()) << error_text(back);
  EXPECT_EQ(*back, r);

  r.service_fingerprint = kB;
  r.token.reset();
  EXPECT_EQ(r.encode().find("token="), std::string::npos);
  EXPECT_EQ(*PairingRecord::decode(r.encode()), r);
  // An empty token differs from no token: the first writes "token=" with nothing after it, the
  // second writes no line, and both survive the round trip.
  r.token = kernel::storage::Bytes{};
  EXPECT_NE(r.encode().find("\ntoken=\n"), std::string::npos);
  EXPECT_EQ(*PairingRecord::decode(r.encode()), r);
}

TEST(PairingRecordFile, DecodesLeniently) {
  // Blanks around key and value are trimmed, line ends may be CRLF, unknown lines are skipped and
  // the last of the repeated names wins, so the name is 42, "B". The address decodes to "12" and
  // is not checked for being an address.
  std::string text = "  server_fingerprint = " + kB + " \r\n\r\nnoise line\r\nother=1\r\n" +
                     "address=3132\r\nserver_name=41\r\nserver_name=42\r\nsecret=AB\r\n";
  auto r = PairingRecord::decode(text);
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(r->server_fingerprint, kB);
  EXPECT_EQ(r->server_name, "B");
  EXPECT_EQ(r->address, "12");
  EXPECT_EQ(r->secret, (kernel::storage::Bytes{0xab}));
  EXPECT_FALSE(r->token.has_value());

  // A damaged name only empties the name.
  for (std::string name : {"zz", "4", "ff"}) {
    // "zz" is not hex, "4" is half a byte and "ff" is not UTF-8. Damage of this sort in the
    // address refuses the record, as the next test shows.
    auto n = PairingRecord::decode("server_fingerprint=" + kA + "\naddress=31\nserver_name=" + name);
    ASSERT_TRUE(n.ok()) << name;
    EXPECT_EQ(n->server_name, "");
  }
}

TEST(PairingRecordFile, RefusesWhatItCannotUse) {
  struct Case {
    std::string text;
    std::string error;  // a fragment of the whole chain
  };
  const std::string fp = "server_fingerprint=" + kA + "\n";
  // The fingerprint becomes part of a path, so anything but 64 lowercase hex digits is refused,
  // ".." and upper case included. Damaged hex in secret or token is an error, unlike in the name.
  const Case cases[] = {
      {"", "chybí otisk_serveru"},
      {"address=31\n", "chybí otisk_serveru"},
      {fp, "chybí address"},
      {fp + "address=zz\n", "address"},
      {fp + "address=ff\n", "UTF-8"},
      {fp + "address=31\nsecret=abc\n", "secret"},
      {fp + "address=31\ntoken=xy\n", "token"},
      {"server_fingerprint=..\naddress=31\n", "otisk"},
      {"server_fingerprint=../../etc\naddress=31\n", "otisk"},
      {"server_fingerprint=" + std::string(64, 'A') + "\naddress=31\n", "otisk"},
  };
  for (const auto& c : cases) {
    auto r = PairingRecord::decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(error_text(r).find(c.error), std::string::npos) << c.text << " → " << error_text(r);
  }
}

TEST(Storage, OpensUnpairedAndWritesRecordsOwnerOnly) {
  TempDir t;
  auto dir = t.path() / "store";
  auto s = Storage::open(dir);
  ASSERT_TRUE(s.ok()) << error_text(s);
  EXPECT_EQ(s->partition(), dir / "servers" / "no-pairing");
  EXPECT_TRUE(fs::is_directory(s->mirror()));
  EXPECT_TRUE(fs::is_directory(s->conversations_dir()));
  EXPECT_FALSE(fs::exists(s->cache()));
  EXPECT_FALSE(s->pairing()->has_value());

  auto r = record(kA, "x");
  r.token = kernel::storage::Bytes{9};
  ASSERT_TRUE(s->save_pairing(r).ok());
  EXPECT_EQ(mode_of(dir / "pairing"), 0600u);
  EXPECT_EQ(mode_of(dir / "connections" / kA), 0600u);
  EXPECT_EQ(read(dir / "pairing"), r.encode());
  // Nothing but the two records: no temporary file stays behind.
  std::size_t files = 0;
  // The iterator does not descend, so the one file is `pairing`; the copy lies inside
  // `connections`.
  for (auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);

  // The token has to go from both copies, or activating the saved connection later would bring it
  // back.
  ASSERT_TRUE(s->drop_token().ok());
  auto dropped = *s->pairing();
  ASSERT_TRUE(dropped.has_value());
  EXPECT_FALSE(dropped->token.has_value());
  EXPECT_EQ(read(dir / "connections" / kA).find("token"), std::string::npos);
  EXPECT_EQ(mode_of(dir / "pairing"), 0600u);

  // Reopening follows the record.
  auto again = Storage::open(dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->partition(), dir / "servers" / kA);
}

TEST(Storage, WritingARecordReplacesALinkInsteadOfFollowingIt) {
  TempDir t;
  auto dir = t.path() / "store";
  auto s = Storage::open(dir);
  ASSERT_TRUE(s.ok());
  auto outside = t.path() / "outside";
  write(outside, "keep");
  fs::create_symlink(outside, dir / "pairing");
  // The record is written under a temporary name and renamed into place; a rename replaces the
  // link itself, where writing through it would overwrite `outside`.
  ASSERT_TRUE(s->save_pairing(record(kA, "x")).ok());
  EXPECT_EQ(read(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "pairing"));
}

TEST(Storage, OpenFailsOnAnEmptyOrBrokenRecord) {
  TempDir t;
  auto dir = t.path() / "store";
  write(dir / "pairing", "");
  auto s = Storage::open(dir);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "chybí otisk_serveru");

  fs::remove(dir / "pairing");
  // A directory under that name makes the read fail even for root, whom permission bits would not
  // stop.
  fs::create_directories(dir / "pairing");
  auto unreadable = Storage::open(dir);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "čtení záznamu o Párování");
}

TEST(Storage, SaveLeaveActivateForget) {
  TempDir t;
  auto dir = t.path() / "store";
  auto s = std::move(*Storage::open(dir));
  auto x = record(kA, "X");
  ASSERT_TRUE(s.save_pairing(x).ok());
  EXPECT_EQ(s.partition(), dir / "servers" / kA);
  write(s.mirror() / "doc.md", "copy");

  // Leaving drops just the current record. The saved connection and its partition stay, so
  // activating it brings back the same record and the mirrored doc.md.
  ASSERT_TRUE(s.leave_pairing().ok());
  EXPECT_FALSE(fs::exists(dir / "pairing"));
  EXPECT_EQ(s.partition(), dir / "servers" / "no-pairing");
  auto list = s.connection_list();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], x);

  auto active = s.activate_connection(kA);
  ASSERT_TRUE(active.ok()) << error_text(active);
  EXPECT_EQ(*active, x);
  EXPECT_EQ(s.partition(), dir / "servers" / kA);
  EXPECT_EQ(read(s.mirror() / "doc.md"), "copy");

  ASSERT_TRUE(s.forget_pairing().ok());
  EXPECT_FALSE(fs::exists(dir / "pairing"));
  EXPECT_FALSE(fs::exists(dir / "connections" / kA));
  EXPECT_FALSE(fs::exists(dir / "servers" / kA));
  EXPECT_EQ(s.partition(), dir / "servers" / "no-pairing");

  // Forgetting while unpaired empties the no-pairing partition.
  write(s.mirror() / "guide.md", "g");
  ASSERT_TRUE(s.forget_pairing().ok());
  EXPECT_FALSE(fs::exists(s.mirror() / "guide.md"));
  EXPECT_TRUE(fs::is_directory(s.mirror()));
  EXPECT_TRUE(fs::is_directory(s.conversations_dir()));

  auto missing = s.activate_connection(kB);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "uložené spojení " + kB + " neexistuje");
}

TEST(Storage, FingerprintsThatAreNoNamesTouchNothing) {
  TempDir t;
  auto dir = t.path() / "store";
  auto s = std::move(*Storage::open(dir));
  for (const std::string& bad : std::vector<std::string>{"..", ".", "", "../" + kA, kA + "/x", std::string(63, 'a')}) {
    auto r = record(bad, "x");
    EXPECT_FALSE(s.save_pairing(r).ok()) << bad;
    EXPECT_FALSE(s.park_connection(r).ok()) << bad;
    EXPECT_FALSE(s.activate_connection(bad).ok()) << bad;
  }
  // The names are refused before anything is written, so not even the `connections` directory
  // appears.
  EXPECT_FALSE(fs::exists(dir / "pairing"));
  EXPECT_FALSE(fs::exists(dir / "connections"));
  EXPECT_EQ(s.partition(), dir / "servers" / "no-pairing");
}

TEST(Storage, AServiceFingerprintNotInFingerprintFormIsRefused) {
  TempDir t;
  auto dir = t.path() / "store";
  auto s = std::move(*Storage::open(dir));
  // A line break would add a line that reads back as another Server.
  for (const std::string& bad : {"x\nserver_fingerprint=" + kB, kC + "\n", kC + "\r", std::string(64, 'C'), kC + "c"}) {
    auto r = record(kA, "x");
    r.service_fingerprint = bad;
    auto saved = s.save_pairing(r);
    ASSERT_FALSE(saved.ok()) << bad;
    EXPECT_TRUE(error_text(saved).starts_with("otisk Služby ")) << error_text(saved);
    EXPECT_FALSE(s.park_connection(r).ok()) << bad;
  }
  EXPECT_FALSE(fs::exists(dir / "pairing"));
  EXPECT_FALSE(fs::exists(dir / "connections"));
  for (const std::string& good : {std::string(), kC}) {
    auto r = record(kA, "x");
    // Empty passes as well: the field is optional, but when filled it has to be a full
    // fingerprint.
    r.service_fingerprint = good;
    ASSERT_TRUE(s.save_pairing(r).ok()) << good;
    EXPECT_EQ(**s.pairing(), r);
  }
}

TEST(Storage, ConnectionListSortsByNameBytesAndSkipsGarbage) {
  TempDir t;
  auto dir = t.path() / "store";
  auto s = std::move(*Storage::open(dir));
  // park_connection saves a record under `connections` without making it the current pairing. The
  // names run against the order of the fingerprints, so sorting by file name would not pass.
  ASSERT_TRUE(s.park_connection(record(kA, "b")).ok());
  ASSERT_TRUE(s.park_connection(record(kB, "a")).ok());
  ASSERT_TRUE(s.park_connection(record(kC, "ab")).ok());
  ASSERT_TRUE(s.park_connection(record(std::string(64, 'd'), "a")).ok());
  write(dir / "connections" / std::string(64, 'e'), "garbage");
  fs::create_directories(dir / "connections" / "subdir");
  auto list = s.connection_list();
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (auto& r : *list) names.push_back(r.server_name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a", "ab", "b"}));

  // The current pairing is parked when its saved connection went missing.
  ASSERT_TRUE(s.save_pairing(record(std::string(64, 'f'), "z")).ok());
  fs::remove(dir / "connections" / std::string(64, 'f'));
  // The four parked records plus the current one. Listing itself writes the missing file back,
  // which the next line checks.
  EXPECT_EQ(s.connection_list()->size(), 5u);
  EXPECT_TRUE(fs::exists(dir / "connections" / std::string(64, 'f')));

  TempDir empty;
  auto none = Storage::open(empty.path());
  ASSERT_TRUE(none->connection_list().ok());
  EXPECT_TRUE(none->connection_list()->empty());
}

TEST(Storage, LeftoversOfAnInterruptedRecordWriteAreNoServerAndGoOnOpening) {
  TempDir t;
  auto dir = t.path() / "store";
  {
    auto s = std::move(*Storage::open(dir));
    ASSERT_TRUE(s.save_pairing(record(kA, "PC")).ok());
  }
  // What a crash between the write and the rename leaves: whole records
  // (with the secret) under temporary names.
  const auto saved = read(dir / "connections" / kA);
  // A temporary name is the target's name followed by two numbers and .tmp. Taken as a connection,
  // it would list the same server twice.
  write(dir / "connections" / (kA + ".4242-0.tmp"), saved);
  write(dir / ("pairing.4242-1.tmp"), saved);
  write(dir / "connections" / "notes.txt", saved);  // not ours: ignored, kept

  auto s = std::move(*Storage::open(dir));
  EXPECT_FALSE(fs::exists(dir / "connections" / (kA + ".4242-0.tmp")));
  EXPECT_FALSE(fs::exists(dir / "pairing.4242-1.tmp"));
  // Opening sweeps names of the temporary form. A stray file stays on disk but is no connection,
  // even though its content is a whole record.
  EXPECT_TRUE(fs::exists(dir / "connections" / "notes.txt"));
  auto list = s.connection_list();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().server_fingerprint, kA);

  // With the leftovers gone, forgetting empties the list, although notes.txt still holds the
  // record.
  ASSERT_TRUE(s.forget_pairing().ok());
  EXPECT_TRUE(s.connection_list()->empty());
}

TEST(Storage, MigratesTheOlderLayout) {
  TempDir t;
  auto dir = t.path() / "store";
  write(dir / "zrcadlo" / "a.md", "old mirror");
  write(dir / "konverzace" / "x", "old");
  // Gives conversations a new directory before the migration runs, while mirror has none yet, so
  // both outcomes are seen in one open.
  write(dir / "servers" / "no-pairing" / "conversations" / "y", "new");
  auto s = Storage::open(dir);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(read(dir / "servers" / "no-pairing" / "mirror" / "a.md"), "old mirror");
  EXPECT_FALSE(fs::exists(dir / "zrcadlo"));
  // Both present: the old one goes, the new one is kept as it was.
  EXPECT_FALSE(fs::exists(dir / "konverzace"));
  EXPECT_EQ(read(dir / "servers" / "no-pairing" / "conversations" / "y"), "new");
  EXPECT_FALSE(fs::exists(dir / "servers" / "no-pairing" / "conversations" / "x"));
}

TEST(Storage, AMigrationThatCannotMoveKeepsTheOldDirectory) {
  TempDir t;
  auto dir = t.path() / "store";
  write(dir / "na_vyzadani" / "cached.png", "x");
  // A dangling link counts as no directory, and a directory cannot be renamed onto it.
  fs::create_directories(dir / "servers" / "no-pairing");
  fs::create_symlink(t.path() / "nowhere", dir / "servers" / "no-pairing" / "on_demand");
  tarvo_test::LogCapture logs;
  // A failed move does not stop opening; it is logged and the old directory is left for another
  // try.
  ASSERT_TRUE(Storage::open(dir).ok());
  EXPECT_EQ(read(dir / "na_vyzadani" / "cached.png"), "x");
  EXPECT_TRUE(logs.contains("úložiště: přesun"));

  fs::remove(dir / "servers" / "no-pairing" / "on_demand");
  ASSERT_TRUE(Storage::open(dir).ok());
  EXPECT_FALSE(fs::exists(dir / "na_vyzadani"));
  EXPECT_EQ(read(dir / "servers" / "no-pairing" / "on_demand" / "cached.png"), "x");
}

TEST(Storage, KnownConversationsAreHexDirectoriesOnly) {
  TempDir t;
  auto s = std::move(*Storage::open(t.path()));
  kernel::storage::ConversationId id{};
  id.fill(0xAB);
  ASSERT_TRUE(s.create_conversation(id).ok());
  // Upper case is accepted in conversation names, unlike in fingerprints: 32 times C reads as 16
  // bytes of 0xCC. The entries after it are left out for not being hex, being too short, or being
  // a file.
  fs::create_directories(s.conversations_dir() / std::string(32, 'C'));
  fs::create_directories(s.conversations_dir() / "not-hex");
  fs::create_directories(s.conversations_dir() / "abab");
  write(s.conversations_dir() / std::string(32, 'd'), "file");
  auto ids = s.known_conversations();
  ASSERT_TRUE(ids.ok());
  std::set<kernel::storage::ConversationId> got(ids->begin(), ids->end());
  kernel::storage::ConversationId upper{};
  upper.fill(0xCC);
  EXPECT_EQ(got, (std::set<kernel::storage::ConversationId>{id, upper}));
}

TEST(Storage, AppendsOnlyTheNextEvent) {
  TempDir t;
  auto s = std::move(*Storage::open(t.path()));
  kernel::storage::ConversationId id{};
  struct Step {
    std::uint64_t seq;
    bool stored;
  };
  // After 1 the next number is 2, so a repeated 1 and a skipping 3 are turned down with false
  // rather than an error, and neither changes what comes next. Then 2 fits.
  for (auto [seq, stored] : {Step{1, true}, Step{1, false}, Step{3, false}, Step{2, true}}) {
    auto r = s.append_event(id, text_event(seq, "t" + std::to_string(seq)));
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(*r, stored) << seq;
  }
  EXPECT_EQ(*s.cursor(id), 2u);
  auto events = s.events(id);
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(*events, (std::vector<Event>{text_event(1, "t1"), text_event(2, "t2")}));
}

TEST(Storage, TheNextNumberFollowsAFileChangedBehindTheStoragesBack) {
  TempDir t;
  auto s = std::move(*Storage::open(t.path()));
  kernel::storage::ConversationId id{};
  ASSERT_TRUE(*s.append_event(id, text_event(1, "a")));
  ASSERT_TRUE(*s.append_event(id, text_event(2, "b")));
  // Another storage on the same directory (a second opening) appends 3.
  {
    auto other = std::move(*Storage::open(t.path()));
    ASSERT_TRUE(*other.append_event(id, text_event(3, "c")));
  }
  // This storage last wrote 2 itself. Counting on that number would append 3 a second time, so it
  // has to notice that the file has grown.
  EXPECT_FALSE(*s.append_event(id, text_event(3, "c")));
  EXPECT_EQ(*s.cursor(id), 3u);
  ASSERT_TRUE(*s.append_event(id, text_event(4, "d")));

  // Cut back to its first event: 2 is next again.
  const auto file = s.conversation_dir(id) / "events.frames";
  // Encoding the first event again gives the length of its frame, so the cut falls exactly between
  // two frames.
  const auto first = *kernel::messages::Conversational(text_event(1, "a")).to_frame();
  fs::resize_file(file, first.size());
  EXPECT_FALSE(*s.append_event(id, text_event(5, "e")));
  ASSERT_TRUE(*s.append_event(id, text_event(2, "b2")));
  EXPECT_EQ(*s.events(id), (std::vector<Event>{text_event(1, "a"), text_event(2, "b2")}));

  // Removed with its partition: it starts from 1.
  fs::remove_all(s.conversation_dir(id));
  EXPECT_EQ(*s.cursor(id), 0u);
  ASSERT_TRUE(*s.append_event(id, text_event(1, "new")));
  EXPECT_EQ(*s.events(id), (std::vector<Event>{text_event(1, "new")}));
}

TEST(Storage, ATornLastFrameIsCutBackWithOneWarning) {
  TempDir t;
  auto s = std::move(*Storage::open(t.path()));
  kernel::storage::ConversationId id{};
  ASSERT_TRUE(*s.append_event(id, text_event(1, "whole")));
  auto path = s.conversation_dir(id) / "events.frames";
  const auto whole = read(path);
  auto second = *kernel::messages::Conversational(text_event(2, "cut off")).to_frame();
  // Five bytes of the second frame are what an interrupted append could leave behind.
  std::string torn = whole + std::string(second.begin(), second.begin() + 5);
  write(path, torn);

  tarvo_test::LogCapture logs;
  auto events = s.events(id);
  ASSERT_TRUE(events.ok()) << error_text(events);
  EXPECT_EQ(*events, std::vector<Event>{text_event(1, "whole")});
  EXPECT_EQ(logs.count("končí neúplným rámcem (5 B), zahazuji ho"), 1u);
  // The file ends at a frame boundary again, without which the next append would land behind the
  // five stray bytes and be unreadable.
  EXPECT_EQ(read(path), whole);
  ASSERT_TRUE(*s.append_event(id, text_event(2, "next")));
  EXPECT_EQ(*s.events(id), (std::vector<Event>{text_event(1, "whole"), text_event(2, "next")}));
}

TEST(Storage, EventFilesHoldingOtherMessagesAreRefused) {
  TempDir t;
  auto s = std::move(*Storage::open(t.path()));
  kernel::storage::ConversationId id{};
  auto path = s.conversation_dir(id) / "events.frames";
  // A complete, well-formed frame of kind 4 with an empty map, so the refusal comes from the kind
  // alone.
  auto other = *kernel::frame::write_frame(4, *kernel::frame::write_map({}));
  write(path, std::string(other.begin(), other.end()));
  auto events = s.events(id);
  ASSERT_FALSE(events.ok());
  EXPECT_EQ(events.error().full(), path.string() + " obsahuje zprávu typu 4");

  // A frame announcing more than 1 MiB.
  kernel::frame::Bytes big;
  (void)kernel::frame::write_varint(kernel::frame::kBodyLimit + 1, big);
  // The file holds just a length one past the limit. It is refused rather than cut back like a
  // torn frame, for appending as well as for reading.
  write(path, std::string(big.begin(), big.end()));
  EXPECT_FALSE(s.events(id).ok());
  EXPECT_FALSE(s.append_event(id, text_event(1, "x")).ok());
}

}  // namespace
