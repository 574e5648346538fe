// BLAKE3 hashes of files, placeholders and directories, and the remembered
// hashes a rescan reuses.
#include "kernel/src/mirror/detail.hpp"

#include <blake3.h>

#include <memory>
#include <utility>

namespace kernel::mirror {

using namespace detail;

namespace {

/// Bytes read per call while hashing: big enough that the SIMD paths of
/// BLAKE3 see many chunks at once and the syscalls cost little.
constexpr std::size_t kReadBuffer = 1 << 20;

/// BLAKE3 detects the CPU's features on its first hash and caches them in a
/// plain global; hashing once while the program loads, before any thread
/// starts, keeps worker threads from racing to fill that cache.
[[maybe_unused]] const bool kBlake3Primed = [] {
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
  return true;
}();

/// The read buffer of this thread, allocated once and never zero-filled:
/// every byte hashed has just been read into it.
std::uint8_t* read_buffer() {
  thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kReadBuffer]);
  return buf.get();
}

/// BLAKE3 of the rest of `fd`; the error is the system text.
Result<Hash> hash_fd(int fd) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  std::uint8_t* buf = read_buffer();
  for (;;) {
    int err = 0;
    std::ptrdiff_t n = platform::read_some(fd, buf, kReadBuffer, err);
    if (n == 0) break;
    if (n < 0) return Error(system_text(err));
    blake3_hasher_update(&h, buf, std::size_t(n));
  }
  Hash out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

}  // namespace

namespace detail {

Result<int> open_regular(int dirfd, const char* name) {
  int err = 0;
  int fd = platform::open_read_at(dirfd, name, err);
  if (fd < 0) return Error(system_text(err));
  platform::FileInfo st;
  if (!platform::stat_fd(fd, st, err)) {
    (void)platform::close_descriptor(fd);
    return Error(system_text(err));
  }
  if (st.type != platform::EntryType::File) {
    (void)platform::close_descriptor(fd);
    return Error("není to obyčejný soubor");
  }
  return fd;
}

Result<Hash> hash_at(int dirfd, const char* name, const std::string& abs) {
  auto fd = open_regular(dirfd, name);
  if (!fd) return std::move(fd).error().context(fmt::format("otevření {}", abs));
  FdGuard guard(*fd);
  auto h = hash_fd(*fd);
  if (!h) return std::move(h).error().context(fmt::format("čtení {}", abs));
  return h;
}

}  // namespace detail

const Hash& Node::hash() const {
  if (const auto* f = file()) return f->hash;
  return dir()->hash;
}

Hash large_hash(std::uint64_t size) {
  std::uint8_t in[20] = {'n', 'e', 'p', 'r', 'e', 'n', 'a', 's', 'e', 'n', 'o', ':'};
  for (int i = 0; i < 8; ++i) in[12 + i] = std::uint8_t(size >> (56 - 8 * i));
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, in, sizeof in);
  Hash out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

Hash dir_hash(const Children& children) {
  // One update over the whole layout: many tiny updates cost more than the
  // copy. The buffer is kept for the next directory unless it grew large.
  thread_local std::string buf;
  buf.clear();
  std::size_t total = 0;
  for (const auto& [name, _] : children) total += name.size() + 34;
  buf.reserve(total);
  for (const auto& [name, node] : children) {
    buf.append(name);
    buf.push_back('\0');
    buf.push_back(node.is_dir() ? '\x02' : '\x01');
    const auto& h = node.hash();
    buf.append(reinterpret_cast<const char*>(h.data()), h.size());
  }
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, buf.data(), buf.size());
  Hash out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  if (buf.capacity() > (1u << 20)) buf = {};
  return out;
}

Result<Hash> hash_open_file(int fd) { return hash_fd(fd); }

Result<Hash> file_hash(const std::filesystem::path& path) {
  return hash_at(platform::working_dir(), path.c_str(), path.string());
}

std::size_t cached_files(const CacheMap& map) {
  std::size_t n = 0;
  for (const auto& [_, d] : map) n += d.files.size();
  return n;
}

const CacheEntry* cached(const CacheMap& map, const std::filesystem::path& path) {
  auto it = map.find(path.parent_path().string());
  if (it == map.end()) return nullptr;
  auto name = path.filename().string();
  for (const auto& [n, e] : it->second.files)
    if (n == name) return &e;
  return nullptr;
}

Result<Hash> Cache::hash(const std::string& path, FileTime mtime, std::uint64_t size) {
  std::filesystem::path p(path);
  auto dir = p.parent_path().string();
  auto name = p.filename().string();
  auto& into = next[dir].files;
  if (auto it = old.find(dir); it != old.end()) {
    auto& files = it->second.files;
    for (auto f = files.begin(); f != files.end(); ++f) {
      if (f->first != name) continue;
      if (f->second.mtime == mtime && f->second.size == size) {
        Hash h = f->second.hash;
        into.push_back(std::move(*f));
        files.erase(f);
        return h;
      }
      break;
    }
  }
  auto h = TARVO_TRY(hash_at(platform::working_dir(), path.c_str(), path));
  into.emplace_back(name, CacheEntry{mtime, size, h});
  return h;
}

}  // namespace kernel::mirror
