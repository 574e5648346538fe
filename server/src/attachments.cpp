#include "server/src/attachments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "kernel/src/log.hpp"
#include "kernel/src/platform.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

namespace server::attachments {

using kernel::Error;
using kernel::Result;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeadBytes = 16;

/// Pending request ids of all collectors, by directory: file names hold only
/// the request id and the order, so two streams must not collect the same id.
struct Claims {
  std::mutex mutex;
  std::map<std::pair<std::string, std::uint32_t>, const void*> owner;
};
Claims& claims() {
  static Claims c;
  return c;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view what) {
  if (bytes.size() < at + what.size()) return false;
  return std::equal(what.begin(), what.end(), bytes.begin() + at,
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

Result<void> write_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return kernel::success();
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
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
  std::vector<std::uint32_t> ids;
  for (const auto& [id, _] : pending_) ids.push_back(id);
  for (auto id : ids) discard(id);
}

void Collector::release_claim(std::uint32_t request_id) {
  auto& c = claims();
  std::lock_guard lock(c.mutex);
  auto it = c.owner.find({dir_.string(), request_id});
  if (it != c.owner.end() && it->second == this) c.owner.erase(it);
}

void Collector::discard(std::uint32_t request_id) {
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return;
  std::error_code ec;
  if (auto& cur = it->second.current) {
    close_fd(cur->fd);
    fs::remove(cur->path, ec);
  }
  for (const auto& image : it->second.draft.attachments) fs::remove(image, ec);
  pending_.erase(it);
  release_claim(request_id);
}

std::optional<Draft> Collector::begin_attachment(std::uint32_t request_id, std::string text,
                                                 std::uint32_t attachment_count, bool plan) {
  Draft draft{std::move(text), {}, request_id, plan};
  if (attachment_count == 0) return draft;
  {
    auto& c = claims();
    std::lock_guard lock(c.mutex);
    auto [it, fresh] = c.owner.try_emplace({dir_.string(), request_id}, this);
    if (!fresh && it->second != this) return std::nullopt;
  }
  // A prompt announced again replaces the earlier one; its open file goes.
  if (auto it = pending_.find(request_id); it != pending_.end() && it->second.current) {
    close_fd(it->second.current->fd);
  }
  pending_.insert_or_assign(request_id, InProgress{std::move(draft), attachment_count, std::nullopt});
  return std::nullopt;
}

Result<Progress> Collector::chunk(std::uint32_t request_id, std::uint32_t order,
                                  std::span<const std::uint8_t> data, bool end) {
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return Progress{Rejection::UnknownPrompt};
  InProgress& entry = it->second;

  if (!entry.current) {
    TARVO_TRY(kernel::platform::create_private_dirs(dir_).context(fmt::format("adresář příloh {}", dir_.string())));
    const fs::path path = dir_ / fmt::format("{}-{}", request_id, order);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Error(std::strerror(errno)).context(fmt::format("zápis přílohy {}", path.string()));
    entry.current = Current{path, fd, {}};
  }
  Current& cur = *entry.current;

  if (cur.head.size() < kHeadBytes) {
    std::size_t take = std::min(kHeadBytes - cur.head.size(), data.size());
    cur.head.insert(cur.head.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
  }
  if (auto w = write_all(cur.fd, data); !w) return std::move(w).error().context("zápis přílohy");
  if (!end) return Progress{Waiting{}};

  Current done = std::move(cur);
  entry.current.reset();
  close_fd(done.fd);
  auto extension = image_extension(done.head);
  if (!extension) {
    std::error_code ec;
    fs::remove(done.path, ec);
    pending_.erase(it);
    release_claim(request_id);
    return Progress{Rejection::NotImage};
  }
  fs::path named = done.path;
  named += fmt::format(".{}", *extension);
  std::error_code ec;
  fs::rename(done.path, named, ec);
  if (ec) return Error(ec.message()).context("přejmenování přílohy");
  fs::path absolute = fs::canonical(named, ec);
  entry.draft.attachments.push_back(ec ? named.string() : absolute.string());
  if (entry.draft.attachments.size() < entry.expected) return Progress{Waiting{}};
  Draft draft = std::move(entry.draft);
  pending_.erase(it);
  release_claim(request_id);
  return Progress{std::move(draft)};
}

}  // namespace server::attachments
