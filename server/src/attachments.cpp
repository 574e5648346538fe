/*
 * Receives the images of prompts in chunks, writes them to disk and returns a prompt once its
 * announced number of images is stored. `begin_attachment` must put the prompt into `pending_`
 * before `chunk` can find it, and an entry has at most one open file, `current`. The chunk marked
 * as the end closes, recognises and renames that file; the last image moves the Draft out and
 * drops the entry. `discard`, also run by the destructor, deletes the directory of an unfinished
 * prompt.
 */
#include "server/src/attachments.hpp"

#include "kernel/src/log.hpp"
#include "kernel/src/platform.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <system_error>

namespace server::attachments {

using kernel::Error;
using kernel::Result;
namespace fs = std::filesystem;

namespace {

// Enough for `image_extension`: its furthest check, "WEBP" at offset 8, ends after 12 bytes.
constexpr std::size_t kHeadBytes = 16;

/// Prompt directories made so far in this process: the next one tried.
std::atomic<std::uint64_t> next_prompt_dir{1};

/// A new directory of its own for one prompt's files, so two prompts (of two
/// streams, or one request id sent again) never share a file name.
Result<fs::path> make_prompt_dir(const fs::path& dir) {
  const auto context = fmt::format("adresář příloh {}", dir.string());
  TARVO_TRY(kernel::platform::create_private_dirs(dir).context(context));
  // The counter starts at 1 in each process, so a number may belong to a directory already there;
  // a false result moves on to the next one.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fs::path p = dir / std::to_string(next_prompt_dir++);
    auto made = kernel::platform::make_dir_owner_only(p);
    if (!made) return std::move(made).error().context(fmt::format("adresář příloh {}", p.string()));
    if (*made) return p;
  }
  return Error("žádné volné jméno").context(context);
}

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view what) {
  if (bytes.size() < at + what.size()) return false;
  // The cast matters where char is signed: '\x89' would otherwise be negative and differ from the
  // byte 0x89.
  return std::equal(what.begin(), what.end(), bytes.begin() + at,
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

/// FNV-1a, continued over `bytes` from `digest`.
std::uint64_t digest_of(std::uint64_t digest, std::span<const std::uint8_t> bytes) {
  // Continuing over two pieces gives the same digest as one call over both, so chunk borders leave
  // no trace.
  for (auto b : bytes) digest = (digest ^ b) * 0x100000001b3ull;
  return digest;
}

void close_fd(int& fd) {
  if (fd >= 0) (void)kernel::platform::close_descriptor(fd);
  fd = -1;
}

}  // namespace

std::string_view rejection_text(Rejection r) {
  switch (r) {
    case Rejection::NotImage: return "příloha není obrázek";
    case Rejection::UnknownPrompt: return "část přílohy k neznámému Promptu";
  }
  return "";
}

std::optional<std::string_view> image_extension(std::span<const std::uint8_t> first) {
  if (starts_with(first, 0, "\x89PNG\r\n\x1A\n")) return "png";
  if (starts_with(first, 0, "\xFF\xD8\xFF")) return "jpg";
  if (starts_with(first, 0, "GIF87a") || starts_with(first, 0, "GIF89a")) return "gif";
  // Bytes 4 to 7 hold the RIFF length, which differs per file, and are skipped.
  if (starts_with(first, 0, "RIFF") && starts_with(first, 8, "WEBP")) return "webp";
  return std::nullopt;
}

void cleanup(const fs::path& state_dir) {
  const fs::path dir = state_dir / "attachments";
  std::error_code ec;
  (void)fs::symlink_status(dir, ec);
  if (ec) return;
  fs::remove_all(dir, ec);
  if (ec) kernel::log::warn("server::attachments", "attachments: úklid {} selhal: {}", dir.string(), ec.message());
}

Collector::Collector(const fs::path& state_dir) : dir_(state_dir / "attachments") {}

Collector::~Collector() {
  // `discard` erases from `pending_`, which would invalidate the iterator of a loop running over
  // it.
  std::vector<std::uint32_t> ids;
  for (const auto& [id, _] : pending_) ids.push_back(id);
  for (auto id : ids) discard(id);
}

void Collector::discard(std::uint32_t request_id) {
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return;
  // Current holds a plain int, so erasing the entry would not close the descriptor.
  if (auto& cur = it->second.current) close_fd(cur->fd);
  // Its own directory: nothing of another prompt goes with it.
  std::error_code ec;
  if (!it->second.dir.empty()) fs::remove_all(it->second.dir, ec);
  pending_.erase(it);
}

std::optional<Draft> Collector::begin_attachment(std::uint32_t request_id, std::string text,
                                                 std::uint32_t attachment_count, bool plan) {
  Draft draft{std::move(text), {}, request_id, plan};
  if (attachment_count == 0) return draft;
  // A prompt announced again replaces the earlier one, which can never be
  // sent now: its files go.
  discard(request_id);
  // emplace leaves an existing entry as it is, so the replacement depends on the discard before
  // it.
  pending_.emplace(request_id, InProgress{std::move(draft), attachment_count, {}, std::nullopt});
  return std::nullopt;
}

Result<Progress> Collector::chunk(std::uint32_t request_id, std::uint32_t order,
                                  std::span<const std::uint8_t> data, bool end) {
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return Progress{Rejection::UnknownPrompt};
  InProgress& entry = it->second;

  if (!entry.current) {
    if (entry.dir.empty()) entry.dir = TARVO_TRY(make_prompt_dir(dir_));
    const fs::path path = entry.dir / fmt::format("{}-{}", request_id, order);
    auto fd = kernel::platform::open_truncated(path);
    if (!fd) return std::move(fd).error().context(fmt::format("zápis přílohy {}", path.string()));
    entry.current = Current{path, *fd, {}};
  }
  Current& cur = *entry.current;

  if (cur.head.size() < kHeadBytes) {
    // The head fills across chunks: after a first chunk of 5 bytes, one of 20 adds 11.
    std::size_t take = std::min(kHeadBytes - cur.head.size(), data.size());
    cur.head.insert(cur.head.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
  }
  if (auto w = kernel::platform::write_all(cur.fd, data); !w) return std::move(w).error().context("zápis přílohy");
  // 0 stands for "no images", so FNV-1a's starting value is put in at the first chunk.
  if (entry.draft.content == 0) entry.draft.content = 0xcbf29ce484222325ull;
  entry.draft.content = digest_of(entry.draft.content, data);
  cur.size += data.size();
  if (!end) return Progress{Waiting{}};
  // Each image's length ends it, so images split otherwise digest otherwise.
  std::array<std::uint8_t, 8> length{};
  // Lowest byte first on each platform: a size of 300 gives 2C 01 and six zero bytes.
  for (std::size_t i = 0; i < length.size(); ++i) length[i] = static_cast<std::uint8_t>(cur.size >> (8 * i));
  entry.draft.content = digest_of(entry.draft.content, length);

  // `cur` refers into `entry.current`, so its contents must be moved out before the reset.
  Current done = std::move(cur);
  entry.current.reset();
  close_fd(done.fd);
  auto extension = image_extension(done.head);
  if (!extension) {
    std::error_code ec;
    fs::remove(done.path, ec);
    // The whole prompt is dropped, so its further chunks get UnknownPrompt.
    pending_.erase(it);
    return Progress{Rejection::NotImage};
  }
  fs::path named = done.path;
  named += fmt::format(".{}", *extension);
  std::error_code ec;
  fs::rename(done.path, named, ec);
  if (ec) return Error(ec.message()).context("přejmenování přílohy");
  // A failure here is no error: the path is then passed on as it was built.
  fs::path absolute = fs::canonical(named, ec);
  entry.draft.attachments.push_back(ec ? named.string() : absolute.string());
  if (entry.draft.attachments.size() < entry.expected) return Progress{Waiting{}};
  // Moved out first, since the erase destroys the entry. The files stay, as `discard` is not
  // called.
  Draft draft = std::move(entry.draft);
  pending_.erase(it);
  return Progress{std::move(draft)};
}

}  // namespace server::attachments
