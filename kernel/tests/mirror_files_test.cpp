// The platform's file calls the document mirror stands on: what a listing and
// the metadata say of each kind of entry, and which opens refuse a link.
#include "kernel/src/platform.hpp"

#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;
using kernel::platform::DirListing;
using kernel::platform::EntryType;
using kernel::platform::FileInfo;
namespace platform = kernel::platform;

namespace {

/// A directory with one entry of each kind: a file "a.md" of 3 bytes, a
/// directory "d", a link to each ("la", "ld") and a FIFO "f".
struct Tree {
  tarvo_test::TempDir t{"mirror-files"};
  Tree() {
    std::ofstream(t.path() / "a.md") << "abc";
    fs::create_directory(t.path() / "d");
    fs::create_symlink("a.md", t.path() / "la");
    fs::create_directory_symlink("d", t.path() / "ld");
    if (::mkfifo((t.path() / "f").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
  }
  const std::map<std::string, EntryType> kinds = {{"a.md", EntryType::File},
                                                  {"d", EntryType::Directory},
                                                  {"la", EntryType::Link},
                                                  {"ld", EntryType::Link},
                                                  {"f", EntryType::Other}};
};

/// Every name of a listing with the type it gave.
std::map<std::string, EntryType> list_all(DirListing& listing) {
  std::map<std::string, EntryType> out;
  int err = -1;
  while (auto e = listing.next(err)) out[e->name] = e->type;
  EXPECT_EQ(err, 0) << "the end of a listing is no error";
  return out;
}

}  // namespace

TEST(MirrorFiles, ListingAndMetadataTellEveryKindApartWithoutFollowingLinks) {
  Tree tree;
  int err = 0;
  int fd = platform::open_dir(tree.t.path().c_str(), err);
  ASSERT_GE(fd, 0) << err;
  auto listing = DirListing::adopt(fd, err);
  ASSERT_TRUE(listing);
  auto listed = list_all(*listing);
  EXPECT_TRUE(listed.contains(".") && listed.contains(".."));
  for (const auto& [name, kind] : tree.kinds) {
    ASSERT_TRUE(listed.contains(name)) << name;
    // A file system may leave the type to a metadata call.
    if (listed[name] != EntryType::Unknown) {
      EXPECT_EQ(listed[name], kind) << name;
    }
    FileInfo info;
    ASSERT_TRUE(platform::stat_at(fd, name.c_str(), false, info, err)) << name;
    EXPECT_EQ(info.type, kind) << name;
  }
  FileInfo through, file;
  ASSERT_TRUE(platform::stat_at(fd, "la", true, through, err));
  ASSERT_TRUE(platform::stat_at(fd, "a.md", false, file, err));
  EXPECT_EQ(through.type, EntryType::File);
  EXPECT_EQ(through.size, 3u);
  EXPECT_EQ(std::pair(through.device, through.inode), std::pair(file.device, file.inode));
  EXPECT_EQ(std::pair(through.mtime_sec, through.mtime_nsec), std::pair(file.mtime_sec, file.mtime_nsec));

  EXPECT_FALSE(platform::stat_at(fd, "missing", false, file, err));
  EXPECT_EQ(err, ENOENT);
}

TEST(MirrorFiles, OpensRefuseLinksAndAFifoOpensWithoutWaiting) {
  Tree tree;
  int err = 0;
  int dir = platform::open_dir(tree.t.path().c_str(), err);
  ASSERT_GE(dir, 0);

  int sub = platform::open_dir_at(dir, "d", err);
  EXPECT_GE(sub, 0);
  (void)platform::close_descriptor(sub);
  EXPECT_EQ(platform::open_dir_at(dir, "ld", err), -1);
  // Linux tests for a directory before it refuses the link.
  EXPECT_TRUE(err == ENOTDIR || err == ELOOP) << err;
  EXPECT_EQ(platform::open_read_at(dir, "la", err), -1);
  EXPECT_EQ(err, ELOOP);

  // No writer: a blocking open would wait here for good.
  int fifo = platform::open_read_at(dir, "f", err);
  EXPECT_GE(fifo, 0) << err;
  if (fifo >= 0) (void)platform::close_descriptor(fifo);

  int file = platform::open_read_at(dir, "a.md", err);
  ASSERT_GE(file, 0);
  std::uint8_t buf[8];
  EXPECT_EQ(platform::read_some(file, buf, sizeof buf, err), 3);
  EXPECT_EQ(platform::read_some(file, buf, sizeof buf, err), 0);
  FileInfo open, named;
  ASSERT_TRUE(platform::stat_fd(file, open, err));
  ASSERT_TRUE(platform::stat_at(dir, "a.md", false, named, err));
  EXPECT_EQ(std::pair(open.device, open.inode), std::pair(named.device, named.inode));
  (void)platform::close_descriptor(file);

  // Anything at the name, a link included, makes an exclusive create fail;
  // the link's target stays as it was.
  EXPECT_EQ(platform::create_exclusive_at(dir, "la", err), -1);
  EXPECT_EQ(err, EEXIST);
  EXPECT_EQ(tarvo_test::read(tree.t.path() / "a.md"), "abc");
  ASSERT_TRUE(platform::unlink_at(dir, "la", err));
  EXPECT_TRUE(fs::exists(tree.t.path() / "a.md")) << "the link went, not its target";
  (void)platform::close_descriptor(dir);
}

TEST(MirrorFiles, ACopiedListingStartsOverAndLeavesTheDescriptorOpen) {
  Tree tree;
  int err = 0;
  int dir = platform::open_dir(tree.t.path().c_str(), err);
  ASSERT_GE(dir, 0);
  std::map<std::string, EntryType> first, second;
  {
    auto a = DirListing::copy(dir);
    ASSERT_TRUE(a);
    first = list_all(*a);
  }
  {
    auto b = DirListing::copy(dir);
    ASSERT_TRUE(b);
    second = list_all(*b);
  }
  EXPECT_EQ(first.size(), 7u);
  EXPECT_EQ(first, second);
  FileInfo info;
  EXPECT_TRUE(platform::stat_at(dir, "d", false, info, err)) << "the descriptor is still open";

  // A descriptor that is no directory cannot be listed.
  int file = platform::open_read_at(dir, "a.md", err);
  (void)platform::close_descriptor(dir);
  ASSERT_GE(file, 0);
  EXPECT_FALSE(DirListing::adopt(file, err));
  EXPECT_EQ(err, ENOTDIR);
}
