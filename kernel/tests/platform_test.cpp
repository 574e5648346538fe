#include "kernel/src/platform.hpp"

#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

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
