/*
 * Runs the platform helpers against real files, locks and descriptors and checks what is left on
 * disk afterwards. Tests that touch files work in their own TempDir, and compare contents,
 * permission bits and often the exact error text. The umask and the descriptor limit belong to the
 * whole process, so the tests that change them put them back before checking results. Descriptors
 * come back as plain values that the caller has to close, which the tests do by hand.
 */
#include "kernel/src/platform.hpp"

#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fs = std::filesystem;
namespace platform = kernel::platform;

namespace {

// A view without a copy: the characters must outlive the call that receives the span, as string
// literals do.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using tarvo_test::mode_of;

/// Names in `dir` besides `keep`: what a write may have left behind.
std::vector<std::string> others(const fs::path& dir, std::initializer_list<std::string_view> keep) {
  // The order in which a directory is listed is unspecified, so callers only test whether this
  // list is empty.
  std::vector<std::string> out;
  for (auto& entry : fs::directory_iterator(dir)) {
    auto name = entry.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
  }
  return out;
}

TEST(ReplaceOwnerOnly, NewFileIsOwnerOnlyAndWhole) {
  tarvo_test::TempDir dir("platform");
  auto file = dir.path() / "secret.json";
  // The mask is restored before the first ASSERT, because a failing ASSERT returns from the test
  // and would leave the mask at 0 for those that follow.
  auto old_mask = ::umask(0);  // a permissive umask must not widen the mode
  auto r = platform::replace_owner_only(file, bytes("{\"a\":1}"));
  ::umask(old_mask);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(tarvo_test::read(file), "{\"a\":1}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_TRUE(others(dir.path(), {"secret.json"}).empty());
}

TEST(ReplaceOwnerOnly, OldReadableFileBecomesOwnerOnly) {
  tarvo_test::TempDir dir("platform");
  auto file = dir.path() / "secret.json";
  // The old text is longer than the new one, so writing over it without cutting it off would leave
  // a visible tail.
  tarvo_test::write(file, "old content that is longer than the new one");
  fs::permissions(file, fs::perms(0644));
  ASSERT_TRUE(platform::replace_owner_only(file, bytes("new")));
  EXPECT_EQ(tarvo_test::read(file), "new");
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(ReplaceOwnerOnly, LinkAtTheNameIsReplacedNotFollowed) {
  tarvo_test::TempDir dir("platform");
  auto target = dir.path() / "elsewhere";
  tarvo_test::write(target, "untouched");
  fs::permissions(target, fs::perms(0644));
  auto file = dir.path() / "secret.json";
  fs::create_symlink(target, file);
  ASSERT_TRUE(platform::replace_owner_only(file, bytes("secret")));
  // is_symlink looks at the name itself and does not follow it, so this shows that the link is
  // gone and not merely that its target is readable.
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(tarvo_test::read(file), "secret");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(tarvo_test::read(target), "untouched");
  // The target keeps 0644 as well as its text: neither the write nor the narrowing of the mode may
  // pass through the link.
  EXPECT_EQ(mode_of(target), 0644u);
}

TEST(ReplaceOwnerOnly, FailureLeavesNothingBehind) {
  tarvo_test::TempDir dir("platform");
  EXPECT_FALSE(platform::replace_owner_only(dir.path() / "missing" / "f", bytes("x")));
  // A directory standing at the name cannot be replaced; the old one stays.
  fs::create_directory(dir.path() / "taken");
  auto r = platform::replace_owner_only(dir.path() / "taken", bytes("x"));
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));
  // This also covers the first call: had it created the missing parent directory, "missing" would
  // be listed here.
  EXPECT_TRUE(others(dir.path(), {"taken"}).empty());
}

}  // namespace

namespace {

TEST(PrivateDirs, MissingOnesAreTheOwnersOnlyExistingOnesKeepTheirMode) {
  tarvo_test::TempDir dir("platform");
  fs::create_directory(dir.path() / "open");
  fs::permissions(dir.path() / "open", fs::perms(0755));
  // With a mask of 0 nothing is filtered out, so the 0700 checked below has to come from the call
  // itself.
  auto old_mask = ::umask(0);
  auto made = platform::create_private_dirs(dir.path() / "open" / "a" / "b");
  // The second call finds the whole path in place and must succeed without changing it.
  auto again = platform::create_private_dirs(dir.path() / "open" / "a" / "b");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().full();
  EXPECT_TRUE(again);
  EXPECT_EQ(mode_of(dir.path() / "open"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "open" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "open" / "a" / "b"), 0700u);
  EXPECT_EQ(platform::permission_bits(dir.path() / "open"), 0755u);
  // A path that does not exist gives no value, which differs from a mode of 0.
  EXPECT_EQ(platform::permission_bits(dir.path() / "none"), std::nullopt);

  tarvo_test::write(dir.path() / "file", "x");
  // A regular file in the middle of the path cannot hold a directory. The error names the full
  // path that was asked for, followed by the system's text.
  auto blocked = platform::create_private_dirs(dir.path() / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().full(), (dir.path() / "file" / "sub").string() + ": Not a directory");
}

TEST(WriteOwnerOnly, CreatesOrTruncatesAndNarrowsAnOlderFile) {
  tarvo_test::TempDir dir("platform");
  auto file = dir.path() / "guide.md";
  tarvo_test::write(file, "an older and longer text");
  fs::permissions(file, fs::perms(0644));
  ASSERT_TRUE(platform::write_owner_only(file, bytes("new")));
  EXPECT_EQ(tarvo_test::read(file), "new");
  // The mode passed to open() counts only for a file it creates, so an existing 0644 file written
  // in place needs its mode narrowed in a separate step.
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(platform::write_owner_only(dir.path() / "fresh", bytes("x")));
  EXPECT_EQ(mode_of(dir.path() / "fresh"), 0600u);
  EXPECT_FALSE(platform::write_owner_only(dir.path() / "missing" / "f", bytes("x")));
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // Lowers only the soft limit, so there is something to raise; with a hard limit of 4096 it goes
  // to 64 and must come back as 4096. The min keeps it valid when the hard limit is below 64,
  // since a soft limit may not exceed the hard one.
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto limit = platform::raise_descriptor_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ::setrlimit(RLIMIT_NOFILE, &before);
  // The original limits are already back by now, so a failed check does not leave later tests with
  // 64 descriptors.
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(limit, static_cast<std::uint64_t>(before.rlim_max));
}

}  // namespace

namespace {

// lock_file has three outcomes: an error, an empty optional when someone else holds the lock, or a
// descriptor when it was taken. The lock lasts as long as that descriptor stays open, and closing
// it is the release.
TEST(StateLock, AskingWhetherItIsHeldNeverTakesIt) {
  tarvo_test::TempDir dir;
  const fs::path lock = dir.path() / "server.lock";
  EXPECT_FALSE(platform::lock_held(lock));  // no file yet
  auto held = platform::lock_file(lock);
  ASSERT_TRUE(held.ok()) << held.error().full();
  ASSERT_TRUE(held->has_value());
  // Asked again and again while held: the holder keeps it, and a second
  // taker is still refused.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(platform::lock_held(lock));
  // The second taker is in the same process and must still be refused. Classic fcntl record locks
  // belong to the process: they would grant this request, and closing any descriptor of the file
  // would drop them.
  auto second = platform::lock_file(lock);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());
  ::close(**held);
  EXPECT_FALSE(platform::lock_held(lock));
  auto again = platform::lock_file(lock);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->has_value());
  if (*again) ::close(**again);
}

}  // namespace

namespace {

// Files below an open directory: what each kind of entry at the name gives.
TEST(BelowDirectory, EachKindAtTheNameIsReadWrittenOrRefusedByName) {
  tarvo_test::TempDir dir("platform");
  tarvo_test::write(dir.path() / "target", "outside");
  tarvo_test::write(dir.path() / "plain", "old text");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  fs::create_directory(dir.path() / "sub");
  // Opening a FIFO normally blocks until the other end is opened, so a helper that opened it
  // plainly would hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  auto base = platform::open_dir(dir.path());
  ASSERT_TRUE(base) << base.error().full();

  struct Case {
    const char* name;
    std::optional<std::string> read;  ///< what read_plain_at gives
    std::string write_error;          ///< "" when write_plain_at succeeds
    std::string dir_error;            ///< "" when open_dir_at opens it
  };
  // For a missing directory the error is the system's text alone, while the refusals by kind start
  // with the entry's name.
  const std::string missing = std::strerror(ENOENT);
  const Case cases[] = {
      {"plain", "old text", "", "plain není adresář"},
      {"missing", std::nullopt, "", missing},
      {"link", std::nullopt, "link je symbolický odkaz", "link je symbolický odkaz"},
      {"sub", std::nullopt, "sub není obyčejný soubor", ""},
      {"fifo", std::nullopt, "fifo není obyčejný soubor", "fifo není adresář"},
  };
  // The order inside the loop matters: the write comes last because it changes "plain" and creates
  // "missing". Done earlier, it would spoil the expected old text and the ENOENT result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The read gives no value both for a missing name and for a refused kind; only the other two
    // calls tell them apart.
    EXPECT_EQ(platform::read_plain_at(*base, c.name), c.read);
    auto opened = platform::open_dir_at(*base, c.name, false);
    EXPECT_EQ(opened ? std::string() : opened.error().full(), c.dir_error);
    if (opened) (void)platform::close_descriptor(*opened);
    auto written = platform::write_plain_at(*base, c.name, "new");
    EXPECT_EQ(written ? std::string() : written.error().full(), c.write_error);
  }
  EXPECT_EQ(tarvo_test::read(dir.path() / "plain"), "new");
  EXPECT_EQ(tarvo_test::read(dir.path() / "missing"), "new");
  // The write to "link" was refused, so nothing reached the file it points to.
  EXPECT_EQ(tarvo_test::read(dir.path() / "target"), "outside");
  EXPECT_EQ(fs::status(dir.path() / "fifo").type(), fs::file_type::fifo);

  // Asked to, a missing directory is made and opened.
  auto made = platform::open_dir_at(*base, "new-dir", true);
  ASSERT_TRUE(made) << made.error().full();
  EXPECT_TRUE(fs::is_directory(dir.path() / "new-dir"));
  (void)platform::close_descriptor(*made);
  (void)platform::close_descriptor(*base);
}

// The file grows to 10 + 3 = 13 bytes and is then cut to 12, which drops the 'c' and leaves
// "0123456789ab" for the reads below.
TEST(Descriptors, AppendReadAtReadSomeAndTruncate) {
  tarvo_test::TempDir dir("platform");
  const auto file = dir.path() / "log";
  auto first = platform::open_append(file);
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_TRUE(first->created);
  ASSERT_TRUE(platform::write_all(first->fd, bytes("0123456789")));
  (void)platform::close_descriptor(first->fd);
  auto second = platform::open_append(file);
  ASSERT_TRUE(second);
  // created tells a new file from an existing one, and the size of 13 further down shows that the
  // second open kept the first ten bytes.
  EXPECT_FALSE(second->created);
  ASSERT_TRUE(platform::write_all(second->fd, bytes("abc")));
  EXPECT_EQ(platform::file_size(second->fd).value(), 13u);
  ASSERT_TRUE(platform::truncate(second->fd, 12));
  (void)platform::close_descriptor(second->fd);

  auto fd = platform::open_read(file);
  ASSERT_TRUE(fd);
  // From an offset up to the end of the file, however much room is given.
  std::string at(8, '.');
  // Offset 7 of 12 leaves 5 bytes, so the last three dots in the buffer stay untouched.
  EXPECT_EQ(platform::read_at(*fd, std::span(reinterpret_cast<std::uint8_t*>(at.data()), at.size()), 7), 5u);
  EXPECT_EQ(at, "789ab...");
  // Several parts filled in order by one read; 0 at the end.
  ASSERT_TRUE(platform::seek(*fd, 2));
  std::uint8_t a[3], b[4];
  std::span<std::uint8_t> parts[] = {a, b};
  // Starting at offset 2, the first part takes "234" and the second "5678", 3 + 4 = 7 bytes in
  // all.
  EXPECT_EQ(platform::read_some(*fd, parts).value(), 7u);
  EXPECT_EQ(std::string(a, a + 3) + std::string(b, b + 4), "2345678");
  ASSERT_TRUE(platform::seek(*fd, 12));
  EXPECT_EQ(platform::read_some(*fd, parts).value(), 0u);
  (void)platform::close_descriptor(*fd);

  EXPECT_EQ(platform::read_file_if_exists(file).value(), "0123456789ab");
  // Here a missing file is a successful result without a value, whereas read_file and open_read
  // report it as an error.
  EXPECT_EQ(platform::read_file_if_exists(dir.path() / "none").value(), std::nullopt);
  EXPECT_EQ(platform::read_file(dir.path() / "none").error().full(), std::strerror(ENOENT));
  EXPECT_EQ(platform::open_read(dir.path() / "none").error().full(), std::strerror(ENOENT));
}

}  // namespace
