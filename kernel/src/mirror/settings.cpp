// What a mirror covers: the default settings, which files are documents, and
// the name tests behind that, which detail.hpp shares with the scan.
#include "kernel/src/mirror/detail.hpp"

namespace kernel::mirror {

using namespace detail;

namespace {

constexpr std::string_view kResults = "tests/results";

}  // namespace

namespace detail {

// Cuts after the last dot, so "a.tar.gz" gives "gz" and ".md" gives "md". A trailing dot gives an
// empty extension, which is not the same as nullopt for no dot.
std::optional<std::string_view> extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return name.substr(dot + 1);
}

bool under_results(std::string_view dir) {
  // The slash after the prefix is required, so "tests/results/run1" counts but "tests/results2"
  // does not.
  return dir == kResults ||
         (dir.size() > kResults.size() && dir.starts_with(kResults) && dir[kResults.size()] == '/');
}

bool in_window_dir(std::string_view rel) {
  if (rel.size() <= kResults.size() + 1 || !rel.starts_with(kResults) ||
      rel[kResults.size()] != '/')
    return false;
  // Exactly one level below: "tests/results/run1" passes, while "tests/results/run1/log" has a
  // second slash and fails.
  return rel.find('/', kResults.size() + 1) == std::string_view::npos;
}

}  // namespace detail

Settings Settings::with_defaults(std::filesystem::path root) {
  Settings s;
  s.root = std::move(root);
  s.excluded = {"node_modules", ".git", "dist", "build", "target",
                "vendor", ".venv", ".next", "coverage", "__pycache__"};
  s.extensions = {"md", "png", "jpg", "jpeg", "gif", "svg", "heic", "heif", "webp"};
  s.prefetch_limit = 0;
  // 104857600 bytes is 100 MiB. With a prefetch limit of 0, only empty files pass content_hashed
  // on size alone.
  s.document_limit = 104857600;
  s.window = 20;
  s.mirror_all = false;
  return s;
}

bool Settings::is_mirrored(std::string_view dir, std::string_view name) const {
  if (mirror_all) return true;
  auto ext = extension(name);
  if (!ext) return false;
  for (const auto& e : extensions)
    if (iequals(*ext, e)) return true;
  // Outside the results tree an xml file is not mirrored unless the extensions list it.
  return under_results(dir) && iequals(*ext, "xml");
}

bool Settings::content_hashed(std::string_view name, std::uint64_t size) const {
  // Tested first, so the limit holds for md and xml too.
  if (size > document_limit) return false;
  if (size <= prefetch_limit) return true;
  auto ext = extension(name);
  return ext && (iequals(*ext, "md") || iequals(*ext, "xml"));
}

}  // namespace kernel::mirror
