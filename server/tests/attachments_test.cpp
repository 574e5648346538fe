/*
 * Exercises the attachment collector against real temporary directories, checking both the
 * returned values and what is left on disk. A prompt is announced with begin_attachment, then its
 * bytes arrive through chunk; while more is expected the answer is Waiting, and the last chunk of
 * the last attachment yields a Draft with the stored paths. A chunk can also be answered with a
 * Rejection, which is a normal value, while file system trouble comes back as a failed Result.
 * Helpers at the top build fake images, list the stored files and unwrap results.
 */
#include "server/src/attachments.hpp"

#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace server::attachments;
using Bytes = std::vector<std::uint8_t>;

using tarvo_test::TempDir;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gives the eight signature bytes followed by filler in which each byte is its own index modulo
// 256, so png(110) is a prefix of png(111). A size below 8 still gives 8 bytes.
Bytes png(std::size_t size) {
  Bytes b = bytes("\x89PNG\r\n\x1A\n");
  while (b.size() < size) b.push_back(static_cast<std::uint8_t>(b.size()));
  return b;
}

using tarvo_test::read;

// The error_code overload makes a missing directory, or a path that is a regular file, read as
// empty instead of throwing. Sorting is needed because directory iteration has no defined order.
std::vector<std::string> files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

/// The names of the stored files, over every prompt's directory.
std::vector<std::string> stored(const fs::path& attachments) {
  std::vector<std::string> out;
  for (const auto& prompt : files(attachments))
    for (auto& name : files(attachments / prompt)) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

// A failed Result is recorded as a test failure and then replaced by Waiting, so the test can run
// on without dereferencing an error.
Progress ok(kernel::Result<Progress> r) {
  EXPECT_TRUE(r.ok()) << fmt::format("{:#}", r.error());
  return r.ok() ? *r : Progress{Waiting{}};
}

TEST(ImageExtension, MagicBytes) {
  struct Case {
    // An owning string with an explicit length where needed: the RIFF cases contain NUL bytes, at
    // which a plain literal would be cut off.
    std::string bytes;
    std::optional<std::string_view> ext;
  } cases[] = {
      {"\x89PNG\r\n\x1A\n", "png"},
      {"\x89PNG\r\n\x1A", std::nullopt},
      {"\xFF\xD8\xFF\xE0", "jpg"},
      {"GIF87a", "gif"},
      {"GIF89a...", "gif"},
      {"GIF88a", std::nullopt},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "webp"},
      {std::string("RIFF\0\0\0\0WAVE", 12), std::nullopt},
      {std::string("RIFF\0\0\0\0WEB", 11), std::nullopt},
      {"hi", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = bytes(c.bytes);
    EXPECT_EQ(image_extension(b), c.ext) << c.bytes;
  }
}

TEST(Collector, NoAttachmentsGivesTheDraftAtOnce) {
  TempDir t;
  Collector c(t.path());
  auto d = c.begin_attachment(7, "ahoj", 0, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Draft{"ahoj", {}, 7, true}));
  // Nothing is created on disk for a prompt that announces zero attachments.
  EXPECT_FALSE(fs::exists(t.path() / "attachments"));
}

TEST(Collector, PngInThreeChunksIsRecognisedAndStoredWhole) {
  TempDir t;
  Collector c(t.path());
  EXPECT_FALSE(c.begin_attachment(12, "obrázek", 1, false));
  Bytes image = png(110);
  std::span<const std::uint8_t> all(image);
  // The first chunk holds 5 of the 8 signature bytes, so the type cannot be told from it alone.
  // The split is 5 + 5 + 100 = 110 bytes.
  EXPECT_EQ(ok(c.chunk(12, 0, all.subspan(0, 5), false)), Progress{Waiting{}});
  EXPECT_EQ(ok(c.chunk(12, 9, all.subspan(5, 5), false)), Progress{Waiting{}});  // order of later chunks ignored
  auto last = ok(c.chunk(12, 3, all.subspan(10), true));
  // In a directory of the prompt's own.
  auto dirs = files(t.path() / "attachments");
  ASSERT_EQ(dirs.size(), 1u);
  // Canonical form, because the draft is compared by exact path string and the temporary directory
  // may be reached through a symlink.
  const fs::path file = fs::canonical(t.path() / "attachments" / dirs[0] / "12-0.png");
  // The same image in one chunk digests the same; another image otherwise.
  auto digest = [&](const Bytes& bytes) {
    TempDir other;
    Collector o(other.path());
    EXPECT_FALSE(o.begin_attachment(12, "obrázek", 1, false));
    auto d = std::get<Draft>(ok(o.chunk(12, 0, bytes, true)));
    return d.content;
  };
  const auto content = digest(image);
  EXPECT_NE(content, 0u);
  EXPECT_NE(digest(png(111)), content);
  EXPECT_EQ(last, Progress(Draft{"obrázek", {file.string()}, 12, false, content}));
  EXPECT_EQ(read(file), std::string(image.begin(), image.end()));
  EXPECT_EQ(stored(t.path() / "attachments"), std::vector<std::string>{"12-0.png"});
  EXPECT_EQ(c.pending(), 0u);
  // Completed: further chunks belong to no prompt.
  EXPECT_EQ(ok(c.chunk(12, 1, all, true)), Progress{Rejection::UnknownPrompt});
}

TEST(Collector, TwoImagesCompleteInOrder) {
  TempDir t;
  Collector c(t.path());
  c.begin_attachment(1, "dva", 2, false);
  Bytes gif = bytes("GIF89a-data");
  // The final flag closes the first file, but one of two announced attachments is still due, hence
  // Waiting.
  EXPECT_EQ(ok(c.chunk(1, 0, gif, true)), Progress{Waiting{}});
  auto done = ok(c.chunk(1, 1, png(20), true));
  auto* d = std::get_if<Draft>(&done);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->attachments.size(), 2u);
  EXPECT_TRUE(d->attachments[0].ends_with("/1-0.gif"));
  EXPECT_TRUE(d->attachments[1].ends_with("/1-1.png"));
  EXPECT_TRUE(fs::path(d->attachments[0]).is_absolute());
}

TEST(Collector, TextFileIsRefusedAndItsPromptForgotten) {
  TempDir t;
  Collector c(t.path());
  c.begin_attachment(5, "x", 2, false);
  EXPECT_EQ(ok(c.chunk(5, 0, png(30), true)), Progress{Waiting{}});
  auto r = ok(c.chunk(5, 1, bytes("just some text, no image"), true));
  EXPECT_EQ(r, Progress{Rejection::NotImage});
  EXPECT_EQ(fmt::format("{}", Rejection::NotImage), "příloha není obrázek");
  // The first image stays until the next start's clean-up; the text file is gone.
  EXPECT_EQ(stored(t.path() / "attachments"), std::vector<std::string>{"5-0.png"});
  EXPECT_EQ(ok(c.chunk(5, 2, png(30), true)), Progress{Rejection::UnknownPrompt});

  // Two bytes are too few for any test.
  c.begin_attachment(6, "y", 1, false);
  EXPECT_EQ(ok(c.chunk(6, 0, bytes("\xFF\xD8"), true)), Progress{Rejection::NotImage});
}

TEST(Collector, UnknownPromptWritesNothing) {
  TempDir t;
  Collector c(t.path());
  EXPECT_EQ(ok(c.chunk(99, 0, png(20), true)), Progress{Rejection::UnknownPrompt});
  EXPECT_EQ(fmt::format("{}", Rejection::UnknownPrompt), "část přílohy k neznámému Promptu");
  EXPECT_FALSE(fs::exists(t.path() / "attachments"));
}

TEST(Collector, DroppingItDeletesPendingFiles) {
  TempDir t;
  {
    Collector c(t.path());
    c.begin_attachment(3, "a", 2, false);
    EXPECT_EQ(ok(c.chunk(3, 0, png(40), true)), Progress{Waiting{}});
    EXPECT_EQ(ok(c.chunk(3, 1, png(40), false)), Progress{Waiting{}});  // half of the second
    c.begin_attachment(4, "b", 1, false);
    EXPECT_EQ(ok(c.chunk(4, 0, png(8), false)), Progress{Waiting{}});
    // A file gets its extension when its last chunk arrives: 3-1 and 4-0 have none, although 4-0
    // already holds a full PNG signature.
    EXPECT_EQ(stored(t.path() / "attachments"), (std::vector<std::string>{"3-0.png", "3-1", "4-0"}));
  }
  // Lists the prompt directories themselves, so these must go too, along with the finished 3-0.png
  // of the incomplete prompt.
  EXPECT_TRUE(files(t.path() / "attachments").empty());
}

TEST(Collector, AnnouncingAgainReplacesThePrompt) {
  TempDir t;
  Collector c(t.path());
  c.begin_attachment(8, "first", 2, false);
  EXPECT_EQ(ok(c.chunk(8, 0, png(10), true)), Progress{Waiting{}});
  EXPECT_EQ(ok(c.chunk(8, 1, png(10), false)), Progress{Waiting{}});
  c.begin_attachment(8, "second", 1, true);
  // The first prompt can never be sent: its files are gone.
  EXPECT_TRUE(stored(t.path() / "attachments").empty());
  auto done = ok(c.chunk(8, 0, png(12), true));
  auto* d = std::get_if<Draft>(&done);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->text, "second");
  EXPECT_EQ(read(d->attachments.at(0)).size(), 12u);
}

TEST(Collector, PromptsWithOneRequestIdKeepTheirFilesApart) {
  TempDir t;
  // Sends a one-image prompt and returns its stored path, or an empty string if no draft came.
  // Callers pass different sizes (10, 11, 12) so that an overwritten file would show in the final
  // length checks.
  auto complete = [](Collector& c, std::uint32_t id, std::size_t size) {
    EXPECT_FALSE(c.begin_attachment(id, "p", 1, false));
    auto done = ok(c.chunk(id, 0, png(size), true));
    auto* d = std::get_if<Draft>(&done);
    return d ? d->attachments.at(0) : std::string();
  };
  Collector a(t.path());
  auto first = complete(a, 1, 10);
  // The same id again on the same stream (a Client restarts its ids), and on another.
  auto again = complete(a, 1, 11);
  std::string other;
  {
    Collector b(t.path());
    other = complete(b, 1, 12);
    // A stream that ends in the middle of a prompt with that id takes only its own files.
    EXPECT_FALSE(b.begin_attachment(1, "half", 1, false));
    EXPECT_EQ(ok(b.chunk(1, 0, png(40), false)), Progress{Waiting{}});
  }
  EXPECT_NE(first, again);
  EXPECT_NE(first, other);
  EXPECT_NE(again, other);
  // The file names are equal, so the paths can differ only in their directories.
  for (const auto& path : {first, again, other}) EXPECT_TRUE(fs::path(path).filename() == "1-0.png") << path;
  EXPECT_EQ(read(first).size(), 10u);
  EXPECT_EQ(read(again).size(), 11u);
  EXPECT_EQ(read(other).size(), 12u);
}

TEST(Collector, FileErrorsKeepThePromptPending) {
  TempDir t;
  Collector c(t.path());
  c.begin_attachment(2, "x", 2, false);
  EXPECT_EQ(ok(c.chunk(2, 0, png(10), true)), Progress{Waiting{}});
  // The prompt's directory turns into a file: the next attachment cannot be made.
  auto dirs = files(t.path() / "attachments");
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path dir = t.path() / "attachments" / dirs[0];
  fs::remove_all(dir);
  // A regular file at the directory's path makes opening anything beneath it fail, even for a user
  // whom permissions would not stop. The temporary stream closes at the end of the statement.
  std::ofstream(dir) << "";
  auto r = c.chunk(2, 1, png(10), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), fmt::format("zápis přílohy {}", (dir / "2-1").string()));
  // Unlike a rejection, which forgets the prompt, an input/output error leaves it counted as
  // pending.
  EXPECT_EQ(c.pending(), 1u);

  std::ofstream(t.path() / "blocker") << "";
  Collector d(t.path() / "blocker");
  // Announcing does not touch the disk, so the unusable base path is reported by the first chunk.
  d.begin_attachment(2, "x", 1, false);
  r = d.chunk(2, 0, png(10), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), fmt::format("adresář příloh {}", (t.path() / "blocker" / "attachments").string()));
}

TEST(Cleanup, RemovesTheDirectoryAndIsQuietWithoutIt) {
  TempDir t;
  // Must be in place before the first cleanup, since a missing directory is expected to log
  // nothing.
  tarvo_test::LogCapture log;
  cleanup(t.path());
  EXPECT_TRUE(log.lines().empty());
  // A nested directory beside a file checks that removal is recursive.
  fs::create_directories(t.path() / "attachments" / "sub");
  std::ofstream(t.path() / "attachments" / "1-0.png") << "x";
  cleanup(t.path());
  EXPECT_FALSE(fs::exists(t.path() / "attachments"));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
