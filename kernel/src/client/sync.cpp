// The mirror copy on the Client: the local mirror of what was received,
// storing a download and a new directory in it, and the list of what was
// not transferred. Which documents to fetch is the Documents task's.
#include "kernel/src/client/sync.hpp"

#include "kernel/src/decimal.hpp"
#include "kernel/src/client/storage.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

namespace kernel::sync {

namespace fs = std::filesystem;

namespace {

// A failing stream may leave errno at 0; EIO stands in then, so the message never reads like a
// success.
Error errno_error() { return Error(std::strerror(errno ? errno : EIO)); }

/// A drive or device prefix ("C:", "\\\\server") where the system has them; on
/// Linux none, so "c:notes.md" is a plain name there.
bool has_prefix(std::string_view path) { return fs::path(path).has_root_name(); }

/// A decimal unsigned 64-bit number, optionally after one "+".
std::optional<std::uint64_t> parse_size(std::string_view text) {
  // Only one sign is dropped: "+12" is parsed as "12", while "++12" reaches the parser with a "+"
  // still in front.
  if (text.starts_with('+')) text.remove_prefix(1);
  return decimal::parse<std::uint64_t>(text);
}

}  // namespace

mirror::Settings local_settings(const fs::path& root, const NotTransferred& not_transferred) {
  mirror::Settings s;
  s.root = root;
  // The list lies inside `root`, so unless it is excluded it would count as a document and change
  // the root hash that is compared with the Server's.
  s.excluded = {std::string(kNotTransferredFile)};
  s.extensions = {};
  s.prefetch_limit = std::numeric_limits<std::uint64_t>::max();
  s.document_limit = std::numeric_limits<std::uint64_t>::max();
  s.not_transferred = not_transferred;
  s.window = 0;
  s.mirror_all = true;
  return s;
}

Result<mirror::Mirror> local_mirror(const fs::path& root, const NotTransferred& not_transferred) {
  return mirror::Mirror::build(local_settings(root, not_transferred));
}

// The prefix test comes before anything is joined, because appending a path with a root name of
// its own would replace `out` instead of extending it. The checked components are then added one
// by one below `root`.
Result<fs::path> path_in_mirror(const fs::path& root, std::string_view relative) {
  if (has_prefix(relative))
    return Error::format("cesta {} obsahuje nepovolený prvek", relative);
  auto parts = TARVO_TRY(mirror::components(relative));
  fs::path out = root;
  for (const auto& part : parts) out /= part;
  return out;
}

fs::path downloading_path(const fs::path& target) {
  // Only the last extension is replaced, so "notes.md" and "notes.txt" in one directory both give
  // "notes.downloading". Their downloads must therefore follow one another.
  fs::path temp = target;
  temp.replace_extension("downloading");
  return temp;
}

Result<void> store_in_mirror(const fs::path& root, std::string_view relative,
                             std::span<const std::uint8_t> bytes) {
  const fs::path target = TARVO_TRY(path_in_mirror(root, relative));
  std::error_code ec;
  // Directories that already exist are no error here; `ec` is set only when one could not be made.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Error(ec.message());
  const fs::path temp = downloading_path(target);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return errno_error();
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so a full disk may show only now. The check after it
    // must stay ahead of the rename, or a cut document could replace a whole one.
    out.close();
    if (!out) return errno_error();
  }
  // Both names lie in the same directory, so the rename stays within it and replaces an existing
  // document in one step.
  fs::rename(temp, target, ec);
  if (ec) return Error(ec.message());
  return success();
}

Result<void> dir_in_mirror(const fs::path& root, std::string_view relative) {
  const fs::path target = TARVO_TRY(path_in_mirror(root, relative));
  std::error_code ec;
  // The status is that of the entry itself: a link to a directory does not count as a directory
  // here and is replaced by a real one. A failed lookup falls through to `create_directories`,
  // which reports its own error.
  const auto status = fs::symlink_status(target, ec);
  if (fs::is_directory(status)) return success();
  if (fs::exists(status)) {
    // For a link this removes the link, not what it points to.
    fs::remove(target, ec);
    if (ec) return Error(ec.message());
  }
  fs::create_directories(target, ec);
  if (ec) return Error(ec.message());
  return success();
}

Result<NotTransferred> load_not_transferred(const fs::path& root) {
  const fs::path path = root / kNotTransferredFile;
  NotTransferred out;
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec && status.type() == fs::file_type::not_found) return out;
  auto context = fmt::format("čtení {}", path.string());
  if (ec) return Error(ec.message()).context(context);
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno_error().context(context);
  std::ostringstream buffer;
  // An empty file sets failbit on `buffer`, not on `in`, so it loads as an empty list.
  buffer << in.rdbuf();
  if (in.bad()) return errno_error().context(context);
  const std::string text = std::move(buffer).str();

  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    // A last line without a newline is still read; `pos` then passes the end and stops the loop.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    while (line.ends_with('\r')) line.remove_suffix(1);
    // Only the first space separates, so "12 a b.md" gives size 12 and path "a b.md".
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    auto size = parse_size(line.substr(0, space));
    if (!size) continue;
    out[std::string(line.substr(space + 1))] = *size;
  }
  return out;
}

Result<void> save_not_transferred(const fs::path& root, const NotTransferred& list) {
  const fs::path path = root / kNotTransferredFile;
  if (list.empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    return success();
  }
  std::string text;
  for (const auto& [doc, size] : list) text += fmt::format("{} {}\n", size, doc);
  return storage::write_private(
      path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Without the case for an empty base, "a" at the root would become "/a", an absolute path.
std::string under(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string out(base);
  out += '/';
  out += name;
  return out;
}

}  // namespace kernel::sync
