#include "server/src/state_dir.hpp"

#include "kernel/src/platform.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <system_error>

namespace server::state_dir {

namespace fs = std::filesystem;

namespace {

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

/// Whether `inner` is `outer` or lies below it.
bool within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  auto a = fs::weakly_canonical(fs::absolute(inner, ec), ec);
  if (ec) return false;
  auto b = fs::weakly_canonical(fs::absolute(outer, ec), ec);
  if (ec) return false;
  auto rel = a.lexically_relative(b);
  return !rel.empty() && *rel.begin() != "..";
}

/// Whether `dir` holds nothing but the Server's entries and `kIgnoreFile`.
/// A directory that cannot be listed counts as shared: naming the Server's
/// entries never hides a file of the user's.
bool servers_alone(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name != kIgnoreFile && !own_entry(name)) return false;
  }
  return !ec;
}

}  // namespace

std::string ignore_own() {
  std::string out = "# Soubory Serveru tarvo; ostatní v tomto adresáři git vidí\n";
  for (const auto& entry : kOwnEntries) out += fmt::format("/{}{}\n", entry.name, entry.folder ? "/" : "");
  for (auto file : kReplacedFiles) out += fmt::format("/{}.*.tmp\n", file);
  return out;
}

bool own_entry(std::string_view name) {
  for (const auto& entry : kOwnEntries)
    if (name == entry.name) return true;
  for (auto file : kReplacedFiles)
    if (name.size() > file.size() + 1 && name.starts_with(file) && name[file.size()] == '.' && name.ends_with(".tmp"))
      return true;
  return false;
}

kernel::Result<Kept> keep_out_of_git(const fs::path& dir, const std::optional<fs::path>& working_dir) {
  const fs::path path = dir / kIgnoreFile;
  const bool alone = servers_alone(dir) && !(working_dir && within(*working_dir, dir));
  if (present(path)) {
    if (alone) return Kept::Own;
    auto text = kernel::platform::read_file(path);
    return text && *text == ignore_own() ? Kept::Own : Kept::Users;
  }
  const std::string content = alone ? std::string(kIgnoreAll) : ignore_own();
  auto written = kernel::platform::create_owner_only(
      path, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  // Made meanwhile by another process on the same directory: just as good.
  if (!written && present(path)) return Kept::Own;
  if (!written) return std::move(written).error().context(fmt::format("zápis {}", path.string()));
  return Kept::Own;
}

}  // namespace server::state_dir
