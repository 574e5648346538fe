// The mirror's queries: nodes by path, the paths a Client may create, listings
// within a budget, and the comparison of two listings.
#include "kernel/src/mirror/detail.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>

namespace kernel::mirror {

using namespace detail;

namespace detail {

// Cuts at each "/" and drops empty pieces, so "a//b/" gives "a" and "b", and "" gives no names.
// Nothing is refused here: ".." comes out as an ordinary name, and `components` is the variant
// that checks.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The bound includes `path.size()`: with no "/" left, j becomes the size and i ends one past it,
  // which stops the loop.
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The separator depends on `out` being non-empty, so the names must be non-empty, as `split` and
// `components` produce them.
std::string join(std::span<const std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(p);
  }
  return out;
}

}  // namespace detail

// Walks the path as `split` does, but refuses instead of passing odd names on. An empty path is no
// error and gives an empty vector, so callers that need a last name must test for that.
Result<std::vector<std::string>> components(std::string_view path) {
  auto refuse = [&] { return Error::format("cesta {} obsahuje nepovolený prvek", path); };
  // A C string ends at the first NUL, so the name checked here and the name the system opens could
  // otherwise differ.
  if (path.find('\0') != std::string_view::npos) return refuse();
  if (!path.empty() && path.front() == '/') return refuse();
  std::vector<std::string> out;
  bool first = true;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto piece = path.substr(i, j - i);
    i = j + 1;
    if (piece.empty()) continue;
    if (piece == "..") return refuse();
    // "./a" is refused because no name came before the dot, while "a/./b" becomes "a", "b".
    if (piece == ".") {
      if (first) return refuse();
      continue;
    }
    first = false;
    out.emplace_back(piece);
  }
  return out;
}

// The result points into the tree and must not be used after the tree is changed or replaced.
// Access is const throughout, so a lookup never makes a shared children vector this object's own.
Result<const Node*> Mirror::find(std::string_view path) const {
  const Node* node = &root;
  for (const auto& piece : split(path)) {
    const auto* d = node->dir();
    if (!d) return Error::format("{} vede skrz soubor", path);
    auto it = d->children.find(piece);
    if (it == d->children.end()) return Error::format("uzel {} neexistuje", path);
    node = &it->second;
  }
  return node;
}

Result<Hash> Mirror::document_hash(std::string_view path) const {
  const Node* n = TARVO_TRY(find(path));
  return n->hash();
}

Result<std::filesystem::path> Mirror::document_path(std::string_view path) const {
  auto parts = TARVO_TRY(components(path));
  const Node* n = TARVO_TRY(find(path));
  const auto* f = n->file();
  if (!f) return Error::format("{} je adresář", path);
  // This is the size recorded in the tree, not a fresh look at the disk. A file of exactly the
  // limit still passes.
  if (f->size > settings.document_limit)
    return Error::format("{} přesahuje mez {} B", path, settings.document_limit);
  // Built from the checked parts: appending an absolute path with "/" would discard the root.
  return settings.root / join(parts);
}

namespace {

/// Steps shared by both creation checks: nothing may stand at the path and its
/// parent must be a directory, reached without following links.
Result<std::filesystem::path> check_new(const Settings& settings,
                                        const std::vector<std::string>& parts,
                                        std::string_view path) {
  // `parts` must not be empty, since `parts.back()` is read next; both callers refuse an empty
  // path first. The answer holds only for this moment, as nothing is created or reserved.
  auto dir = TARVO_TRY(RootedDir::open_parent(settings.root, parts, path));
  auto kind = TARVO_TRY(dir.kind(parts.back()));
  if (kind == RootedDir::Kind::Link)
    return Error::format("cesta {} vede přes symbolický odkaz", path);
  if (kind != RootedDir::Kind::Missing) return Error::format("{} už existuje", path);
  return settings.root / join(parts);
}

/// The first of the path's leading parts that is an excluded relative path.
std::optional<std::string> excluded_prefix(const Settings& settings, const std::vector<std::string>& parts) {
  if (settings.excluded_relative.empty()) return std::nullopt;
  // Grows by one whole name per step: with "a/b" excluded, "a/b/c" tries "a", then matches at
  // "a/b", while "a/bc" never matches.
  std::string prefix;
  for (const auto& p : parts) {
    if (!prefix.empty()) prefix.push_back('/');
    prefix += p;
    for (const auto& e : settings.excluded_relative)
      if (e == prefix) return prefix;
  }
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> Mirror::path_for_dir(std::string_view path) const {
  auto parts = TARVO_TRY(components(path));
  if (parts.empty()) return Error("prázdná cesta");
  // The last name is tested too, because the new directory must not itself carry an excluded name.
  for (const auto& p : parts)
    if (std::find(settings.excluded.begin(), settings.excluded.end(), p) != settings.excluded.end())
      return Error::format("do {} zrcadlo nezasahuje", p);
  if (auto e = excluded_prefix(settings, parts)) return Error::format("do {} zrcadlo nezasahuje", *e);
  return check_new(settings, parts, path);
}

Result<std::filesystem::path> Mirror::path_for_create(std::string_view path) const {
  auto parts = TARVO_TRY(components(path));
  if (parts.empty()) return Error("prázdná cesta");
  // Stops before the last name, which `is_mirrored` judges below together with its directory.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (std::find(settings.excluded.begin(), settings.excluded.end(), parts[i]) !=
        settings.excluded.end())
      return Error::format("do {} zrcadlo nezasahuje", parts[i]);
  if (auto e = excluded_prefix(settings, parts)) return Error::format("do {} zrcadlo nezasahuje", *e);
  auto dir = join(std::span(parts).first(parts.size() - 1));
  if (!settings.is_mirrored(dir, parts.back()))
    return Error::format("{} není Dokument, který zrcadlo přenáší", parts.back());
  return check_new(settings, parts, path);
}

// The budget is checked only between directories, so one is listed whole or not at all. The result
// may exceed the budget, and the top directory is listed even with a budget of 0.
Result<std::vector<messages::Item>> Mirror::node_items(std::string_view path,
                                                       std::size_t budget) const {
  const Node* n = TARVO_TRY(find(path));
  const auto* top = n->dir();
  if (!top) return Error::format("{} není adresář", path);
  struct Queued {
    const Directory* dir;
    std::string rel;
    // Index of this directory's own entry in `items`; a pointer would dangle when the vector
    // grows. The top has no entry, and its 0 is never used because it leaves the queue first.
    std::size_t item;
  };
  std::deque<Queued> queue;
  queue.push_back({top, "", 0});
  std::vector<messages::Item> items;
  std::size_t cost = 0;
  for (;;) {
    Queued q = std::move(queue.front());
    queue.pop_front();
    for (const auto& [name, child] : q.dir->children) {
      messages::Item item;
      item.name = q.rel.empty() ? name : q.rel + "/" + name;
      item.hash = child.hash();
      if (const auto* f = child.file()) {
        item.kind = messages::ItemKind::File;
        item.size = f->size;
        item.not_transferred = f->not_transferred;
      } else {
        item.kind = messages::ItemKind::Directory;
        item.size = child.dir()->children.size();
        // `items.size()` is the index this item gets when it is pushed below.
        queue.push_back({child.dir(), item.name, items.size()});
      }
      // An estimate: "a/b.md" counts 6 + 46 = 52.
      cost += item.name.size() + 46;
      items.push_back(std::move(item));
    }
    if (queue.empty()) return items;
    if (cost >= budget) break;
  }
  // Directories still queued have their own item but no children in the result. The mark tells
  // `compare` to ask for them instead of taking their contents as missing.
  for (const auto& q : queue) items[q.item].not_expanded = true;
  return items;
}

Diff compare(std::span<const messages::Item> local, std::span<const messages::Item> remote) {
  // The keys are views into the names of `local`, so the items must stay in place during the call.
  std::unordered_map<std::string_view, const messages::Item*> by_name;
  for (const auto& it : local) by_name.emplace(it.name, &it);
  std::set<std::string_view> remote_names;
  // Directories whose children `remote` lists in full. The empty name stands for the top of the
  // listing, the parent of names without "/".
  std::set<std::string_view> listed{""};
  for (const auto& it : remote) {
    remote_names.insert(it.name);
    if (it.kind == messages::ItemKind::Directory && !it.not_expanded) listed.insert(it.name);
  }
  Diff diff;
  for (const auto& it : remote) {
    auto l = by_name.find(it.name);
    // A directory's hash covers everything below it, so equal hashes settle the whole subtree.
    if (l != by_name.end() && l->second->hash == it.hash) continue;
    if (it.kind == messages::ItemKind::Directory) {
      // An expanded directory needs no entry, as its children are compared as items of their own.
      if (it.not_expanded) diff.expand.push_back(it.name);
    } else if (!it.not_transferred) {
      diff.fetch.push_back(it.name);
    }
  }
  for (const auto& it : local) {
    if (remote_names.contains(it.name)) continue;
    auto slash = it.name.rfind('/');
    std::string_view parent =
        slash == std::string::npos ? std::string_view{} : std::string_view(it.name).substr(0, slash);
    // Absence proves a deletion only where the parent was listed: if remote "a" is not expanded,
    // local "a/x.md" stays. If "a" itself is gone, only "a" is reported, not the entries below it.
    if (listed.contains(parent)) diff.remove.push_back(it.name);
  }
  return diff;
}

}  // namespace kernel::mirror
