/*
 * Checks the client's copy of a directory tree: which relative paths may lie in it, how files and
 * directories get there, how the list of files left out is kept, and that the copy hashes like a
 * tree built by kernel::mirror. The tests that touch the disk work in a fresh TempDir, fill it
 * with write and look at the result with read, mode_of and fs calls. Where a path with ".." must
 * be refused, they also look beside that directory, where a wrongly accepted one would land.
 */
#include "kernel/src/client/sync.hpp"

#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kernel::sync::NotTransferred;
using tarvo_test::read;
using tarvo_test::TempDir;
using tarvo_test::write;

// A view of the caller's characters, not a copy, so the text must outlive the span; the string
// literals passed here do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sync, PathInMirrorAcceptsPlainNamesOnly) {
  const fs::path root = "/copy";
  // A colon is an ordinary character of a name here, not a drive prefix.
  for (std::string_view ok : {"a/b.md", "docs/x/y.md", ".env", "a/.hidden", "c:notes.md", "C:/x"}) {
    auto p = kernel::sync::path_in_mirror(root, ok);
    ASSERT_TRUE(p.ok()) << ok;
    EXPECT_EQ(*p, root / fs::path(ok)) << ok;
  }
  // The empty path means the root itself. It must come back unjoined, because "/copy" / "" gives
  // "/copy/", which does not compare equal to "/copy".
  EXPECT_EQ(*kernel::sync::path_in_mirror(root, ""), root);
  // The check goes by the elements, not by where the path ends up: "a/../b.md" would resolve to a
  // place inside the root and is still refused.
  for (std::string_view bad : {"../x.md", "a/../b.md", "/etc/x", "./a.md", "a/.."}) {
    auto p = kernel::sync::path_in_mirror(root, bad);
    ASSERT_FALSE(p.ok()) << bad;
    EXPECT_EQ(p.error().full(), fmt::format("cesta {} obsahuje nepovolený prvek", bad));
  }
}

TEST(Sync, DownloadingNames) {
  struct Case {
    const char* target;
    const char* temp;
  };
  // The last extension is replaced, so "a.b.md" keeps its ".b"; ".env" counts as a name without
  // extension, so the suffix is added to it.
  for (auto [target, temp] : {Case{"notes/a.md", "notes/a.downloading"}, Case{"a", "a.downloading"},
                              Case{"a.b.md", "a.b.downloading"}, Case{".env", ".env.downloading"}})
    EXPECT_EQ(kernel::sync::downloading_path(target), fs::path(temp)) << target;
}

TEST(Sync, StoreInMirrorGoesThroughItsTemporaryName) {
  TempDir t;
  ASSERT_TRUE(kernel::sync::store_in_mirror(t.path(), "new/dir/a.md", bytes_of("one")).ok());
  EXPECT_EQ(read(t.path() / "new/dir/a.md"), "one");
  EXPECT_FALSE(fs::exists(t.path() / "new/dir/a.downloading"));
  ASSERT_TRUE(kernel::sync::store_in_mirror(t.path(), "new/dir/a.md", bytes_of("two")).ok());
  EXPECT_EQ(read(t.path() / "new/dir/a.md"), "two");

  // Neither the file nor its temporary name may appear outside, so the path has to be refused
  // before anything is written.
  auto refused = kernel::sync::store_in_mirror(t.path(), "../escape.md", bytes_of("x"));
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(fs::exists(t.path().parent_path() / "escape.md"));
  EXPECT_FALSE(fs::exists(t.path().parent_path() / "escape.downloading"));
}

TEST(Sync, EmptyDirectoriesMadeInTheCopyHashAsTheServersMirror) {
  TempDir server, copy;
  write(server.path() / "docs/a.md", "a");
  write(copy.path() / "docs/a.md", "a");
  const std::vector<std::string> dirs = {"empty", "docs/deep/empty/emptier", "only/dirs/inside"};
  for (const auto& d : dirs) fs::create_directories(server.path() / d);
  // In the copy a file and a link stand where the Server has directories.
  write(copy.path() / "empty", "was a file");
  fs::create_directories(copy.path() / "only/dirs");
  // The link leads into the server's tree: clearing it by following it would delete docs/a.md
  // there.
  fs::create_directory_symlink(server.path(), copy.path() / "only/dirs/inside");
  for (const auto& d : dirs) ASSERT_TRUE(kernel::sync::dir_in_mirror(copy.path(), d).ok()) << d;
  ASSERT_TRUE(kernel::sync::dir_in_mirror(copy.path(), "empty").ok()) << "made twice";
  for (const auto& d : dirs) {
    // symlink_status does not follow links, so a link left in place would fail here even though it
    // leads to a directory.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(copy.path() / d))) << d;
    EXPECT_TRUE(fs::is_empty(copy.path() / d)) << d;
  }
  EXPECT_TRUE(fs::exists(server.path() / "docs/a.md")) << "the link was removed, not what it led to";

  auto servers = kernel::mirror::Mirror::build(kernel::mirror::Settings::with_defaults(server.path()));
  ASSERT_TRUE(servers.ok()) << servers.error().full();
  auto mine = kernel::sync::local_mirror(copy.path(), {});
  ASSERT_TRUE(mine.ok()) << mine.error().full();
  EXPECT_EQ(mine->root_hash(), servers->root_hash());

  auto refused = kernel::sync::dir_in_mirror(copy.path(), "../escape");
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(fs::exists(copy.path().parent_path() / "escape"));
}

TEST(Sync, NotTransferredLinesAreReadStrictly) {
  TempDir t;
  // The number runs to the first space and the name is the rest, without a trailing "\r". One plus
  // sign is allowed; a minus, a second plus, a leading space, a missing space or a number of 2^64
  // drops that line alone. For a name given twice the later line wins, so dup is 4.
  write(t.path() / ".untransferred",
        "12 my notes.md\r\n+5 x\n-5 y\n5\n 7 lead\nabc z\n18446744073709551616 big\n"
        "18446744073709551615 max\n3 dup\n4 dup\n9 \n++1 p\n");
  auto list = kernel::sync::load_not_transferred(t.path());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (NotTransferred{{"my notes.md", 12},
                                   {"x", 5},
                                   {"max", 18446744073709551615ull},
                                   {"dup", 4},
                                   {"", 9}}));
}

TEST(Sync, NotTransferredSavesInPathOrderAndRemovesWhenEmpty) {
  TempDir t;
  EXPECT_TRUE(kernel::sync::load_not_transferred(t.path())->empty());
  ASSERT_TRUE(kernel::sync::save_not_transferred(t.path(), {{"b", 2}, {"a", 1}}).ok());
  EXPECT_EQ(read(t.path() / ".untransferred"), "1 a\n2 b\n");
  EXPECT_EQ(tarvo_test::mode_of(t.path() / ".untransferred"), 0600u);
  ASSERT_TRUE(kernel::sync::save_not_transferred(t.path(), {}).ok());
  EXPECT_FALSE(fs::exists(t.path() / ".untransferred"));
  EXPECT_TRUE(kernel::sync::load_not_transferred(t.path())->empty());
  EXPECT_TRUE(kernel::sync::save_not_transferred(t.path(), {}).ok());
}

TEST(Sync, UnderJoinsWithASlash) {
  EXPECT_EQ(kernel::sync::under("", "a.md"), "a.md");
  EXPECT_EQ(kernel::sync::under("docs", "a.md"), "docs/a.md");
}

TEST(Sync, LocalMirrorTakesEveryFileButTheList) {
  TempDir t;
  write(t.path() / "a.weird", "x");
  write(t.path() / "noext", "y");
  write(t.path() / "big.bin", std::string(300000, 'z'));
  ASSERT_TRUE(kernel::sync::save_not_transferred(t.path(), {{"docs/huge.mov", 5000000000ull}}).ok());
  // docs/huge.mov is not on the disk: the list alone puts it, and its directory docs, into the
  // tree.
  auto m = kernel::sync::local_mirror(t.path(), *kernel::sync::load_not_transferred(t.path()));
  ASSERT_TRUE(m.ok()) << m.error().full();
  const auto* root = m->root.dir();
  ASSERT_NE(root, nullptr);
  std::vector<std::string> names;
  for (const auto& [name, node] : root->children) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.weird", "big.bin", "docs", "noext"}));
  EXPECT_FALSE(root->children.at("big.bin").file()->not_transferred);
  auto huge = m->find("docs/huge.mov");
  ASSERT_TRUE(huge.ok());
  EXPECT_TRUE((*huge)->file()->not_transferred);
  // With no content to hash, the entry's hash comes from its size only.
  EXPECT_EQ((*huge)->hash(), kernel::mirror::large_hash(5000000000ull));
}

}  // namespace
