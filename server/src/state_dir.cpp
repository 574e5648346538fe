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
}  // namespace

kernel::Result<void> keep_out_of_git(const fs::path& dir) {
  const fs::path path = dir / kIgnoreFile;
  if (present(path)) return kernel::success();
  auto written = kernel::platform::create_owner_only(
      path, std::span(reinterpret_cast<const std::uint8_t*>(kIgnoreAll.data()), kIgnoreAll.size()));
  // Made meanwhile by another process on the same directory: just as good.
  if (!written && present(path)) return kernel::success();
  if (!written) return std::move(written).error().context(fmt::format("zápis {}", path.string()));
  return kernel::success();
}

}  // namespace server::state_dir
