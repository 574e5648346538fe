#include "kernel/src/platform.hpp"

#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace fs = std::filesystem;
namespace platform = kernel::platform;

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

using tarvo_test::mode_of;

/// Names in `dir` besides `keep`: what a write may have left behind.
std::vector<std::string> others(const fs::path& dir, std::initializer_list<std::string_view> keep) {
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
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(tarvo_test::read(file), "secret");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(tarvo_test::read(target), "untouched");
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
  EXPECT_TRUE(others(dir.path(), {"taken"}).empty());
}

}  // namespace

namespace {

TEST(PrivateDirs, MissingOnesAreTheOwnersOnlyExistingOnesKeepTheirMode) {
  tarvo_test::TempDir dir("platform");
  fs::create_directory(dir.path() / "open");
  fs::permissions(dir.path() / "open", fs::perms(0755));
  auto old_mask = ::umask(0);
  auto made = platform::create_private_dirs(dir.path() / "open" / "a" / "b");
  auto again = platform::create_private_dirs(dir.path() / "open" / "a" / "b");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().full();
  EXPECT_TRUE(again);
  EXPECT_EQ(mode_of(dir.path() / "open"), 0755u);
  EXPECT_EQ(mode_of(dir.path() / "open" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "open" / "a" / "b"), 0700u);
  EXPECT_EQ(platform::permission_bits(dir.path() / "open"), 0755u);
  EXPECT_EQ(platform::permission_bits(dir.path() / "none"), std::nullopt);

  tarvo_test::write(dir.path() / "file", "x");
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
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(platform::write_owner_only(dir.path() / "fresh", bytes("x")));
  EXPECT_EQ(mode_of(dir.path() / "fresh"), 0600u);
  EXPECT_FALSE(platform::write_owner_only(dir.path() / "missing" / "f", bytes("x")));
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto limit = platform::raise_descriptor_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(limit, static_cast<std::uint64_t>(before.rlim_max));
}

}  // namespace

namespace {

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
