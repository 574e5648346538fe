// The scan of a root: one walk of the tree, with the subtrees of its first two
// levels scanned ahead on threads, and what it remembers for the next scan.
#include "kernel/src/mirror/detail.hpp"

#include "kernel/src/json_text.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/platform.hpp"
#include "kernel/src/utf8.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace kernel::mirror {

using namespace detail;

namespace {

/// Directories nested deeper below the root are left out: the walk holds one
/// descriptor and one stack frame per level, and no tool can reach a path
/// much deeper anyway.
constexpr unsigned kMaxDepth = 100;

using platform::EntryType;

FileTime mtime_of(const platform::FileInfo& st) { return {st.mtime_sec, st.mtime_nsec}; }

/// Finds remembered files of one directory: first at the place the previous
/// listing had them, else through an index built on the first miss.
class OldFiles {
 public:
  explicit OldFiles(const DirCache* dir) : dir_(dir) {}

  const CacheEntry* find(std::string_view name) {
    if (!dir_) return nullptr;
    auto& f = dir_->files;
    if (cursor_ < f.size() && f[cursor_].first == name) return &f[cursor_++].second;
    if (f.size() <= 8) {
      for (auto& e : f)
        if (e.first == name) return &e.second;
      return nullptr;
    }
    if (index_.empty())
      for (std::size_t i = 0; i < f.size(); ++i) index_.emplace(f[i].first, i);
    auto it = index_.find(name);
    if (it == index_.end()) return nullptr;
    cursor_ = it->second + 1;
    return &f[it->second].second;
  }

 private:
  const DirCache* dir_;
  std::size_t cursor_ = 0;
  std::unordered_map<std::string_view, std::size_t> index_;
};

/// What the scan of one directory remembers, made from what the previous scan
/// remembered of it. While the files come unchanged and in the old order, the
/// old record is only compared, not copied: a rescan of an unchanged directory
/// keeps it as it is and allocates nothing for it.
class Record {
 public:
  explicit Record(DirCache* old)
      : old_(old), lookup_(old), copying_(old == nullptr || old->files.empty()) {}

  /// The remembered hash of `name` when its mtime and size are unchanged;
  /// the file is then remembered again.
  std::optional<Hash> reuse(std::string_view name, FileTime mtime, std::uint64_t size) {
    if (!copying_ && same_ < old_->files.size()) {
      const auto& [n, e] = old_->files[same_];
      if (n == name && e.mtime == mtime && e.size == size) {
        ++same_;
        return e.hash;
      }
    }
    diverge();
    const CacheEntry* e = lookup_.find(name);
    if (!e || e->mtime != mtime || e->size != size) return std::nullopt;
    files_.emplace_back(name, *e);
    return e->hash;
  }
  /// A file hashed anew.
  void add(std::string_view name, const CacheEntry& e) {
    diverge();
    files_.emplace_back(name, e);
  }
  /// Whether every remembered file came again, unchanged and in the old order.
  bool unchanged() const { return !copying_ && same_ == old_->files.size(); }
  /// Whether the files so far all came unchanged and in the old order.
  bool in_place() const { return !copying_; }
  /// Those of them that were remembered, in order.
  std::span<const std::pair<std::string, CacheEntry>> reused_in_place() const {
    if (!old_) return {};
    return std::span(old_->files).first(same_);
  }
  /// What to remember of the directory. The old record is left empty.
  DirCache finish() {
    DirCache out;
    if (!copying_ && same_ == old_->files.size()) {
      out = std::move(*old_);
    } else {
      diverge();
      out.files = std::move(files_);
    }
    if (old_) old_->files = {};
    return out;
  }

 private:
  /// From here on the record is built anew, from the unchanged files met so far.
  void diverge() {
    if (copying_) return;
    copying_ = true;
    files_.reserve(old_->files.size() + 1);
    files_.assign(old_->files.begin(), old_->files.begin() + std::ptrdiff_t(same_));
  }

  DirCache* old_;
  OldFiles lookup_;
  bool copying_;          ///< `files_` holds the record; else it is old's first `same_` files
  std::size_t same_ = 0;
  std::vector<std::pair<std::string, CacheEntry>> files_;
};

/// The excluded names, with a quick first test: most names differ from all
/// of them in length or first byte, and need no lookup; and the excluded
/// relative paths, each as its directory and its last name.
class Excluded {
 public:
  explicit Excluded(const Settings& settings)
      : names_(settings.excluded.begin(), settings.excluded.end()) {
    for (const auto& p : settings.excluded_relative) {
      auto slash = p.rfind('/');
      if (slash == std::string::npos) paths_.emplace_back("", p);
      else paths_.emplace_back(p.substr(0, slash), p.substr(slash + 1));
    }
    for (const auto& n : names_) {
      if (n.empty()) continue;
      first_[static_cast<unsigned char>(n[0])] = true;
      if (n.size() < lengths_.size()) lengths_[n.size()] = true;
      else long_ = true;
    }
  }
  bool contains(std::string_view name) const {
    if (name.empty() || !first_[static_cast<unsigned char>(name[0])]) return false;
    if (name.size() < lengths_.size() ? !lengths_[name.size()] : !long_) return false;
    return names_.contains(name);
  }
  /// Whether the entry `name` of the directory `rel` is left out.
  bool contains(std::string_view rel, std::string_view name) const {
    if (contains(name)) return true;
    for (const auto& [dir, last] : paths_)
      if (last == name && dir == rel) return true;
    return false;
  }

 private:
  std::set<std::string, std::less<>> names_;
  std::vector<std::pair<std::string, std::string>> paths_;
  std::array<bool, 256> first_{};
  std::array<bool, 64> lengths_{};
  bool long_ = false;
};

/// An extension of up to seven bytes as a number: its bytes, A-Z lower-cased,
/// and its length. None for a longer one.
constexpr std::optional<std::uint64_t> extension_key(std::string_view ext) {
  if (ext.size() > 7) return std::nullopt;
  std::uint64_t k = ext.size();
  for (std::size_t i = 0; i < ext.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(ext[i]);
    if (c >= 'A' && c <= 'Z') c += 32;
    k |= std::uint64_t(c) << (8 * (i + 1));
  }
  return k;
}

/// What `Settings::is_mirrored` and `content_hashed` say of the names of a
/// listing, each name's extension looked at once: lower-cased into a number
/// and compared with the configured ones as numbers.
class Documents {
 public:
  explicit Documents(const Settings& s) : s_(s) {
    for (const auto& e : s.extensions) {
      auto k = extension_key(e);
      if (!k) fast_ = false;
      else keys_.push_back(*k);
    }
  }

  struct Kind {
    bool mirrored = false;
    bool text = false;  ///< .md or .xml: hashed from its content below the size limit
  };
  /// The kind of a file named `name` in a directory `in_results` says is
  /// in or below "tests/results".
  Kind kind(std::string_view dir, bool in_results, std::string_view name) const {
    if (!fast_) return {s_.is_mirrored(dir, name), is_text(name)};
    // Only an extension of up to seven bytes can match: look no further back.
    std::size_t dot = name.size();
    while (dot > 0 && name.size() - dot <= 7 && name[dot - 1] != '.') --dot;
    if (dot == 0 || name[dot - 1] != '.') return {s_.mirror_all, false};
    auto k = extension_key(name.substr(dot));
    if (!k) return {s_.mirror_all, false};  // longer than any configured extension
    const bool text = *k == kMd || *k == kXml;
    const bool listed = std::find(keys_.begin(), keys_.end(), *k) != keys_.end();
    return {s_.mirror_all || listed || (in_results && *k == kXml), text};
  }
  bool content_hashed(const Kind& k, std::uint64_t size) const {
    return size <= s_.document_limit && (size <= s_.prefetch_limit || k.text);
  }

 private:
  static bool is_text(std::string_view name) {
    auto ext = extension(name);
    return ext && (iequals(*ext, "md") || iequals(*ext, "xml"));
  }
  static constexpr std::uint64_t kMd = *extension_key("md");
  static constexpr std::uint64_t kXml = *extension_key("xml");

  const Settings& s_;
  std::vector<std::uint64_t> keys_;
  bool fast_ = true;  ///< every configured extension has a key
};

/// Valid UTF-8, with the common all-ASCII name decided without decoding.
bool valid_name(std::string_view name) {
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return kernel::utf8::valid(name);
  return true;
}

/// Entries one walk left out that the previous scan did not, reported once
/// per scan: an entry left out again goes unsaid.
struct LeftOut {
  std::size_t bad_names = 0;
  std::string first_bad_name;  ///< its path, shown lossily
  std::size_t too_deep = 0;
  std::string first_too_deep;

  void merge(LeftOut&& o) {
    if (bad_names == 0) first_bad_name = std::move(o.first_bad_name);
    if (too_deep == 0) first_too_deep = std::move(o.first_too_deep);
    bad_names += o.bad_names;
    too_deep += o.too_deep;
  }
  void report() const {
    if (bad_names != 0)
      kernel::log::warn("kernel::mirror",
                        "mirror: vynecháno {} položek, jejichž název není platné UTF-8 (první: {})",
                        bad_names, first_bad_name);
    if (too_deep != 0)
      kernel::log::warn("kernel::mirror",
                        "mirror: vynecháno {} adresářů hlouběji než {} úrovní (první: {})", too_deep,
                        kMaxDepth, first_too_deep);
  }
};

struct Top;

/// A subtree scanned ahead on another thread, waiting for the walk of its
/// parent to reach it.
struct Prefetched {
  Top* parent = nullptr;  ///< for a directory two levels down
  std::string name;       ///< its name in its parent
  std::string abs, rel;
  unsigned depth = 2;
  /// False when it could not be opened: the walk then meets it as it would
  /// have without a scan ahead.
  bool ready = false;
  Result<std::pair<Node, Outcome>> result = Error("");
  CacheMap next;     ///< what its scan remembered
  LeftOut left_out;
  bool used = false; ///< the walk reached it and took the result
};

/// The subdirectories of one directory scanned ahead, in the order a listing
/// gave them: the walk of the directory, listing it again, finds each at its
/// place, else through an index built on the first miss. Only that one walk
/// takes from it.
class PrefetchedList {
 public:
  std::vector<Prefetched*> items;

  /// The finished scan of the subdirectory `name`, unless there is none or
  /// it was taken already.
  Prefetched* take(std::string_view name) {
    Prefetched* p = nullptr;
    if (cursor_ < items.size() && items[cursor_]->name == name) {
      p = items[cursor_++];
    } else {
      if (sorted_.size() != items.size()) {
        sorted_.resize(items.size());
        for (std::uint32_t i = 0; i < items.size(); ++i) sorted_[i] = i;
        std::sort(sorted_.begin(), sorted_.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return items[a]->name < items[b]->name; });
      }
      auto it = std::lower_bound(sorted_.begin(), sorted_.end(), name,
                                 [&](std::uint32_t i, std::string_view n) { return std::string_view(items[i]->name) < n; });
      if (it != sorted_.end() && items[*it]->name == name) {
        p = items[*it];
        cursor_ = *it + 1;
      }
    }
    if (!p || !p->ready || p->used) return nullptr;
    p->used = true;
    return p;
  }

 private:
  std::size_t cursor_ = 0;
  std::vector<std::uint32_t> sorted_;
};

/// A directory one level below the root. Its subdirectories are scanned
/// ahead, each on its own; it is opened once for all of them and closed after
/// the last has opened its own. Jobs are taken in order, so only about as
/// many are open at once as there are threads. Once all its jobs are done it
/// is scanned itself, taking their results.
struct Top {
  Prefetched own;  ///< the scan of this directory itself
  std::vector<Prefetched> jobs;
  PrefetchedList below;
  std::mutex m;
  bool opened = false;
  int fd = -1;
  std::size_t left = 0;  ///< jobs that have not opened their directory yet
  std::atomic<std::size_t> unfinished{0};  ///< jobs not yet done
};

/// A children builder lent to one directory listing. The builders of a
/// thread are reused: after the first directories a listing allocates only
/// its finished children.
class LentBuilder {
 public:
  LentBuilder() {
    auto& free = spare();
    if (free.empty()) {
      b_ = std::make_unique<Children::Builder>();
    } else {
      b_ = std::move(free.back());
      free.pop_back();
    }
  }
  ~LentBuilder() {
    b_->clear();
    spare().push_back(std::move(b_));
  }
  LentBuilder(const LentBuilder&) = delete;
  LentBuilder& operator=(const LentBuilder&) = delete;
  Children::Builder* operator->() { return b_.get(); }

 private:
  static std::vector<std::unique_ptr<Children::Builder>>& spare() {
    thread_local std::vector<std::unique_ptr<Children::Builder>> free;
    return free;
  }
  std::unique_ptr<Children::Builder> b_;
};

/// One scan's shared state.
struct Walk {
  const Settings& settings;
  /// Each directory's entry is read by the one walk that lists it, then
  /// emptied there: the threads free it in parallel, not the caller after.
  CacheMap& old;
  CacheMap& next;
  const Excluded& excluded;
  const Documents& documents;
  Progress* progress;
  LeftOut left_out;

  Walk(const Settings& s, CacheMap& o, CacheMap& n, const Excluded& e, const Documents& d, Progress* p)
      : settings(s), old(o), next(n), excluded(e), documents(d), progress(p) {}

  /// `dirfd` is open on `abs`, `depth` levels below the root; `rel` its
  /// relative path; `ahead` its subdirectories already scanned, if any.
  /// Takes ownership of `dirfd`.
  Result<std::pair<Node, Outcome>> dir(int dirfd, std::string& abs, std::string& rel, unsigned depth,
                                       PrefetchedList* ahead = nullptr);

  void limit_to_window(int dirfd, Children& children) const;
};

/// A directory below the root that cannot be read ends the scan (else the
/// documents under it would look deleted), so its error says how to leave
/// it out: a list given in the configuration replaces the default one, so
/// the hint gives the whole list to write, the current one and the name.
/// `rel` is its path relative to the root; the root itself gets no hint, nor
/// does a failure other than a refused permission. `listing`: the listing
/// itself failed, not the metadata of an entry in it.
Error unreadable(const Settings& settings, int err, std::string_view abs, std::string_view rel,
                 bool listing = true) {
  auto error = Error(system_text(err));
  if (listing) error.context(fmt::format("čtení adresáře {}", abs));
  if (rel.empty() || (err != EACCES && err != EPERM)) return error;
  auto slash = rel.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  std::string list;
  for (const auto& n : settings.excluded) {
    json_text::append_string(list, kernel::utf8::lossy(n));
    list += ", ";
  }
  json_text::append_string(list, name);
  const std::string at = settings.excluded_at.empty() ? "" : " " + settings.excluded_at;
  return std::move(error).context(
      fmt::format("adresář {} nelze číst; aby ho Server vynechal, přidej \u201E{}\" do excluded_paths{}; "
                  "zadaný seznam nahrazuje výchozí, napiš proto celý: \"excluded_paths\": [{}]",
                  abs, name, at, list));
}

Result<std::pair<Node, Outcome>> Walk::dir(int dirfd, std::string& abs, std::string& rel,
                                           unsigned depth, PrefetchedList* ahead) {
  int err = 0;
  auto listing = platform::DirListing::adopt(dirfd, err);
  if (!listing) return unreadable(settings, err, abs, rel);

  LentBuilder listed;
  Children::Builder held_back;
  DirCache* old_dir = nullptr;
  if (auto it = old.find(abs); it != old.end()) old_dir = &it->second;
  Record record(old_dir);
  std::vector<std::string> left_here;  ///< names left out in this directory, in byte order at the end
  auto newly_left_out = [&](std::string_view n) {
    left_here.emplace_back(n);
    return !old_dir || !std::binary_search(old_dir->left_out.begin(), old_dir->left_out.end(), n);
  };
  // While every document met is a remembered one, unchanged and at its old
  // place, none is collected: when all of them come so and nothing else does,
  // the children remembered with them are taken as they are.
  bool deferred = old_dir && old_dir->files_only_hash && !old_dir->files_only.empty();
  auto collect = [&] {
    if (!deferred) return;
    deferred = false;
    for (const auto& [n, e] : record.reused_in_place()) listed->insert_or_assign(n, Node(File{false, e.hash, e.size}));
  };
  bool file_met = false;
  std::size_t others = 0;  ///< children that are not files hashed from their content
  std::uint64_t counted = 0, read = 0;  ///< documents met and bytes hashed, for `progress`
  const bool in_results = under_results(rel);
  const std::size_t abs_len = abs.size(), rel_len = rel.size();
  auto restore = [&] { abs.resize(abs_len); rel.resize(rel_len); };

  for (;;) {
    auto ent = listing->next(err);
    if (!ent) {
      if (err != 0) return unreadable(settings, err, abs, rel);
      break;
    }
    const char* raw = ent->name;
    if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
    // A view: most names are left out or only compared, never stored.
    const std::string_view name(raw);
    if (excluded.contains(rel, name)) continue;
    // A name that is not UTF-8 could only be shown altered, and then two
    // entries could answer to one listed name: such entries are left out.
    if (!valid_name(name)) {
      if (newly_left_out(name) && left_out.bad_names++ == 0)
        left_out.first_bad_name = kernel::utf8::lossy(abs + "/" + raw);
      continue;
    }

    EntryType type = ent->type;
    platform::FileInfo st;
    bool have_stat = false;
    Documents::Kind kind;
    // Directories and files that are no documents need no metadata: d_type
    // tells them apart, which keeps a rescan of a large tree to one listing.
    if (type == EntryType::Unknown) {
      if (!platform::stat_at(dirfd, raw, false, st, err)) return unreadable(settings, err, abs, rel, false);
      have_stat = true;
      type = st.type;
    }
    if (type == EntryType::Link) continue;  // links are never followed and count for nothing

    if (type == EntryType::File) {
      kind = documents.kind(rel, in_results, name);
      if (!kind.mirrored) { file_met = true; continue; }
      if (!have_stat) {
        if (!platform::stat_at(dirfd, raw, false, st, err)) return unreadable(settings, err, abs, rel, false);
        have_stat = true;
        if (st.type == EntryType::Link) continue;  // swapped for a link since the listing
        if (st.type == EntryType::Directory) type = EntryType::Directory;
      }
      if (type == EntryType::File) file_met = true;
    }

    if (type == EntryType::Directory && depth >= kMaxDepth) {
      if (newly_left_out(name) && left_out.too_deep++ == 0) left_out.first_too_deep = abs + "/" + raw;
      continue;
    }
    if (type == EntryType::Directory) {
      abs.append("/").append(raw);
      if (!rel.empty()) rel.push_back('/');
      rel.append(name);
      Result<std::pair<Node, Outcome>> child = Error("");
      if (Prefetched* pre = ahead ? ahead->take(name) : nullptr) {
        // Its records and what it left out count only once the walk reaches it.
        child = std::move(pre->result);
        next.merge(pre->next);
        left_out.merge(std::move(pre->left_out));
        restore();
      } else {
      int sub = platform::open_dir_at(dirfd, raw, err);
      if (sub < 0) {
        int e = err;
        if (e == ELOOP) { restore(); continue; }  // became a link since the listing
        return unreadable(settings, e, abs, rel);
      }
      child = dir(sub, abs, rel, depth + 1);
      restore();
      }
      if (!child) return std::move(child).error();
      auto& [node, outcome] = *child;
      switch (outcome) {
        case Outcome::Content:
          collect();
          listed->emplace(name, std::move(node));
          ++others;
          break;
        case Outcome::NoFiles:
          collect();
          held_back.emplace(name, std::move(node));
          break;
        case Outcome::NothingMirrored: file_met = true; break;
      }
      continue;
    }

    if (type != EntryType::File) {
      // FIFOs, sockets and devices: files met, never opened.
      file_met = true;
      if (documents.kind(rel, in_results, name).mirrored)
        kernel::log::debug("kernel::mirror", "mirror: {} se nepodařilo přečíst: není to obyčejný soubor", name);
      continue;
    }
    if (st.type != EntryType::File) {
      kernel::log::debug("kernel::mirror", "mirror: {} se nepodařilo přečíst: není to obyčejný soubor", name);
      continue;
    }

    auto size = st.size;
    ++counted;
    if (!documents.content_hashed(kind, size)) {
      collect();
      listed->insert_or_assign(name, Node(File{true, large_hash(size), size}));
      ++others;
      continue;
    }
    const FileTime mtime = mtime_of(st);
    Hash h;
    if (auto reused = record.reuse(name, mtime, size)) {
      if (deferred && record.in_place()) continue;
      h = *reused;
    } else {
      abs.append("/").append(raw);
      auto fresh = hash_at(dirfd, raw, abs);
      restore();
      if (!fresh) {
        kernel::log::debug("kernel::mirror", "mirror: {} se nepodařilo přečíst: {}", name, fresh.error());
        continue;
      }
      h = *fresh;
      read += size;
      record.add(name, CacheEntry{mtime, size, h});
    }
    collect();
    listed->insert_or_assign(name, Node(File{false, h, size}));
  }

  if (progress) progress->add(counted, read);
  const bool windowed = settings.window != 0 && in_window_dir(rel);
  Children children;
  if (deferred && record.unchanged() && !windowed) {
    children = old_dir->files_only;
  } else {
    collect();
    children = listed->finish();
  }
  if (windowed) limit_to_window(dirfd, children);
  std::optional<Hash> known;
  if (old_dir && record.unchanged()) known = old_dir->files_only_hash;
  auto remembered = record.finish();
  const bool held = !held_back.empty();

  Outcome outcome;
  if (!children.empty()) {
    outcome = Outcome::Content;
    if (held) children.merge(held_back.finish());
  } else if (file_met) {
    outcome = Outcome::NothingMirrored;
  } else {
    outcome = Outcome::NoFiles;
    children = held_back.finish();
  }
  // Children that are exactly the remembered files, all unchanged, give the
  // hash they gave before.
  const bool files_only = !windowed && !held && others == 0 && children.size() == remembered.files.size();
  Directory out;
  out.hash = files_only && known ? *known : dir_hash(children);
  out.children = std::move(children);
  std::sort(left_here.begin(), left_here.end());
  remembered.left_out = std::move(left_here);
  if (!remembered.files.empty()) {
    remembered.files_only_hash = files_only ? std::optional(out.hash) : std::nullopt;
    remembered.files_only = files_only ? out.children : Children{};
  }
  if (!remembered.files.empty() || !remembered.left_out.empty()) next.emplace(abs, std::move(remembered));
  return std::pair{Node(std::move(out)), outcome};
}

void Walk::limit_to_window(int dirfd, Children& children) const {
  struct Entry {
    FileTime t;
    const std::string* name;
  };
  std::vector<Entry> files;
  for (const auto& [name, node] : children) {
    if (node.is_dir()) continue;
    platform::FileInfo st;
    FileTime t{};
    int err = 0;
    if (platform::stat_at(dirfd, name.c_str(), true, st, err)) t = mtime_of(st);
    files.push_back({t, &name});
  }
  if (files.size() <= settings.window) return;
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    if (a.t != b.t) return a.t > b.t;
    return *a.name > *b.name;
  });
  std::vector<std::string> drop;
  for (std::size_t i = settings.window; i < files.size(); ++i) drop.push_back(*files[i].name);
  std::sort(drop.begin(), drop.end());
  children.erase_if([&](const Children::value_type& e) {
    return !e.second.is_dir() && std::binary_search(drop.begin(), drop.end(), e.first);
  });
}

Result<std::pair<Node, Outcome>> scan_dir(const Settings& settings, const std::string& dir,
                                          const std::string& rel, Cache& cache) {
  int err = 0;
  int fd = platform::open_dir(dir.c_str(), err);
  if (fd < 0) return unreadable(settings, err, dir, rel);
  Excluded excluded(settings);
  Documents documents(settings);
  Walk walk(settings, cache.old, cache.next, excluded, documents, nullptr);
  std::string abs = dir, r = rel;
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  unsigned depth = 0;
  for (char c : rel) depth += c == '/';
  auto out = walk.dir(fd, abs, r, rel.empty() ? 0 : depth + 1);
  walk.left_out.report();
  return out;
}

/// The subdirectories of `dirfd` a scan would enter (excluded names and links left out).
std::vector<std::string> subdirs(int dirfd, std::string_view rel, const Excluded& excluded) {
  std::vector<std::string> out;
  auto listing = platform::DirListing::copy(dirfd);
  if (!listing) return out;
  int err = 0;
  while (auto e = listing->next(err)) {
    const char* n = e->name;
    if (e->type != EntryType::Directory || (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))) continue;
    if (excluded.contains(rel, n) || !valid_name(n)) continue;
    out.emplace_back(n);
  }
  return out;
}

/// Threads that scan subtrees below the root ahead of the walk: listing and
/// metadata calls dominate a rescan and run well in parallel.
unsigned scan_threads() {
  // The processors this process may use, not the machine's: more threads
  // than cores only take turns.
  unsigned n = kernel::platform::usable_cores();
  return std::clamp(n, 1u, 8u);
}

/// Waits until `done()` holds, first awake: what is awaited is expected to
/// take well under a millisecond, and a thread put to sleep on a busy
/// (virtual) machine may get its core back only a scheduler tick later.
template <class Done>
void wait_awake(Done done) {
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1))
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

/// Threads started for the one parallel phase of a scan, which run it to its
/// end and exit without sleeping in between. A thread that starts only after
/// the caller has finished its share (on a busy machine) sits the phase out:
/// the work is shared out dynamically, so the others have done it.
class Crew {
 public:
  explicit Crew(unsigned size) : size_(std::max(size, 1u)) {}
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;
  ~Crew() {
    for (auto& t : threads_) t.join();
  }

  unsigned size() const { return size_; }

  /// Calls `work` on this thread and on each other thread that starts before
  /// this one's call returns; returns when all those calls have returned.
  /// Once per crew; the threads end right after, the destructor joins them.
  void run(const std::function<void()>& work) {
    if (size_ < 2) return work();
    while (threads_.size() + 1 < size_) threads_.emplace_back([this, &work] {
      int s = state_.load();
      do {
        if (s & kClosed) return;
      } while (!state_.compare_exchange_weak(s, s + 1));
      work();
      state_.fetch_sub(1, std::memory_order_release);
    });
    work();
    state_.fetch_or(kClosed);
    wait_awake([&] { return state_.load(std::memory_order_acquire) == kClosed; });
  }

 private:
  static constexpr int kClosed = 1 << 30;
  const unsigned size_;
  std::atomic<int> state_{0};  ///< threads inside `work`, and whether more may join
  std::vector<std::thread> threads_;
};

/// The subtrees of the first two levels below the root, scanned ahead.
struct Ahead {
  std::deque<Top> tops;
  PrefetchedList at_root;  ///< the scans of the tops
  std::mutex m;
  /// Scans to run, in order: the directories two levels down, and the tops
  /// that have no subdirectories.
  std::vector<Prefetched*> queue;
  std::size_t taken = 0;   ///< of `queue`
  std::size_t listed = 0;  ///< tops listed, their jobs queued
};

/// Scans ahead, on the crew: each directory one level below the root is
/// listed for its subdirectories, which are queued as jobs; each is scanned
/// once all its jobs are done (at once when it has none). The walk of the
/// root then takes their results where it meets them. Listing and scanning
/// are one phase: no thread waits for the others in between.
void scan_ahead(const Settings& settings, const Excluded& excluded, const Documents& documents,
                const std::string& root, CacheMap& old, Crew& crew, Ahead& out, Progress* progress) {
  if (crew.size() < 2) return;
  int err = 0;
  int rootfd = platform::open_dir(root.c_str(), err);
  if (rootfd < 0) return;
  FdGuard rg(rootfd);
  for (auto& name : subdirs(rootfd, "", excluded)) {
    Top& t = out.tops.emplace_back();
    t.own.abs = root + "/" + name;
    t.own.rel = name;
    t.own.depth = 1;
    t.own.name = std::move(name);
    out.at_root.items.push_back(&t.own);
  }

  auto list = [&](Top& t) {
    std::vector<std::string> below;
    int err = 0;
    int fa = platform::open_dir_at(rootfd, t.own.name.c_str(), err);
    if (fa >= 0) {
      below = subdirs(fa, t.own.rel, excluded);
      (void)platform::close_descriptor(fa);
    }
    t.jobs.resize(below.size());
    t.left = below.size();
    t.unfinished = below.size();
    for (std::size_t k = 0; k < below.size(); ++k) {
      auto& j = t.jobs[k];
      j.parent = &t;
      j.abs = t.own.abs + "/" + below[k];
      j.rel = t.own.rel + "/" + below[k];
      j.name = std::move(below[k]);
      t.below.items.push_back(&j);
    }
    std::lock_guard lock(out.m);
    if (fa >= 0 && t.jobs.empty()) out.queue.push_back(&t.own);
    for (auto& j : t.jobs) out.queue.push_back(&j);
    ++out.listed;
  };
  auto walk = [&](Prefetched& j, int fd, PrefetchedList* below) {
    Walk w(settings, old, j.next, excluded, documents, progress);
    std::string abs = j.abs, rel = j.rel;
    j.result = w.dir(fd, abs, rel, j.depth, below);
    j.left_out = std::move(w.left_out);
    j.ready = true;
  };
  auto scan_job = [&](Prefetched& j) {
    int err = 0;
    if (!j.parent) {  // a top without subdirectories
      int fd = platform::open_dir_at(rootfd, j.name.c_str(), err);
      if (fd >= 0) walk(j, fd, nullptr);
      return;
    }
    Top& p = *j.parent;
    int fa;
    {
      std::lock_guard lock(p.m);
      if (!p.opened) {
        p.opened = true;
        p.fd = platform::open_dir_at(rootfd, p.own.name.c_str(), err);
      }
      fa = p.fd;
    }
    // `fa` stays open until this job counts itself opened below.
    int fd = fa < 0 ? -1 : platform::open_dir_at(fa, j.name.c_str(), err);
    {
      std::lock_guard lock(p.m);
      if (--p.left == 0 && p.fd >= 0) {
        (void)platform::close_descriptor(p.fd);
        p.fd = -1;
      }
    }
    if (fd >= 0) walk(j, fd, nullptr);
    // The last job of a top done scans the top itself, with their results.
    if (p.unfinished.fetch_sub(1) == 1) {
      int pfd = platform::open_dir_at(rootfd, p.own.name.c_str(), err);
      if (pfd >= 0) walk(p.own, pfd, &p.below);
    }
  };

  std::atomic<std::size_t> next_top{0};
  auto work = [&] {
    for (std::size_t i; (i = next_top.fetch_add(1)) < out.tops.size();) list(out.tops[i]);
    std::unique_lock lock(out.m);
    for (;;) {
      if (out.taken < out.queue.size()) {
        Prefetched* j = out.queue[out.taken++];
        lock.unlock();
        scan_job(*j);
        lock.lock();
      } else if (out.listed == out.tops.size()) {
        return;
      } else {
        // Tops still being listed by others: their jobs come shortly.
        lock.unlock();
        wait_awake([&] {
          std::lock_guard l(out.m);
          return out.taken < out.queue.size() || out.listed == out.tops.size();
        });
        lock.lock();
      }
    }
  };
  // A few listings are quicker than starting the threads, and with few jobs
  // there is nothing to start them for.
  if (out.tops.size() < 8) {
    for (std::size_t i; (i = next_top.fetch_add(1)) < out.tops.size();) list(out.tops[i]);
    if (out.queue.size() < 2) {
      out.queue.clear();
      return;
    }
  }
  crew.run(work);
}

}  // namespace

Result<std::pair<Node, Outcome>> build_node(const Settings& settings,
                                            const std::filesystem::path& dir,
                                            const std::string& rel, Cache& cache) {
  return scan_dir(settings, dir.string(), rel, cache);
}

void insert(Node& node, std::span<const std::string> pieces, std::uint64_t size) {
  auto* d = node.dir();
  if (!d || pieces.empty()) return;
  if (pieces.size() == 1) {
    d->children.insert_or_assign(pieces[0], Node(File{true, large_hash(size), size}));
    return;
  }
  auto it = d->children.find(pieces[0]);
  if (it == d->children.end()) it = d->children.emplace(pieces[0], Node(Directory{})).first;
  insert(it->second, pieces.subspan(1), size);
}

void recompute_hashes(Node& node) {
  auto* d = node.dir();
  if (!d) return;
  // Only subdirectories have hashes to recompute: children of files alone
  // are not unshared for nothing.
  const Children& seen = d->children;
  if (std::any_of(seen.begin(), seen.end(), [](const auto& e) { return e.second.is_dir(); }))
    for (auto& [_, child] : d->children) recompute_hashes(child);
  d->hash = dir_hash(d->children);
}

void apply_not_transferred(Node& node, const std::map<std::string, std::uint64_t>& list) {
  if (list.empty()) return;
  for (const auto& [path, size] : list) {
    auto pieces = split(path);
    if (!pieces.empty()) insert(node, pieces, size);
  }
  recompute_hashes(node);
}

Progress::Progress(std::chrono::steady_clock::duration every, Report report)
    : every_(every), report_(std::move(report)), next_((std::chrono::steady_clock::now() + every).time_since_epoch().count()) {}

void Progress::add(std::uint64_t documents, std::uint64_t read_bytes) {
  documents_.fetch_add(documents, std::memory_order_relaxed);
  read_bytes_.fetch_add(read_bytes, std::memory_order_relaxed);
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto due = next_.load(std::memory_order_relaxed);
  if (now < due || !next_.compare_exchange_strong(due, now + every_.count())) return;
  if (report_) report_(this->documents(), this->read_bytes());
}

Result<Scan> scan(const Settings& settings, CacheMap old, Progress* progress) {
  Crew crew(scan_threads());
  std::string root = settings.root.string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Subtrees scanned ahead in parallel; the walk below takes their results
  // where it meets them, so the outcome is that of one sequential walk.
  Excluded excluded(settings);
  Documents documents(settings);
  Ahead ahead;
  scan_ahead(settings, excluded, documents, root, old, crew, ahead, progress);

  CacheMap next;
  next.reserve(old.size());
  int err = 0;
  int fd = platform::open_dir(root.c_str(), err);
  if (fd < 0) return Error(system_text(err)).context(fmt::format("čtení adresáře {}", root));
  Walk walk(settings, old, next, excluded, documents, progress);
  std::string abs = root, rel;
  auto built = TARVO_TRY(walk.dir(fd, abs, rel, 0, &ahead.at_root));
  walk.left_out.report();
  Scan out{std::move(built.first), std::move(next)};
  apply_not_transferred(out.root, settings.not_transferred);
  return out;
}

void discard(Node tree) {
  // One block per directory: freeing on one thread costs less than waking
  // others, which on a busy machine may get a core only late.
  Node gone = std::move(tree);
}

Result<Mirror> Mirror::build(Settings settings, Progress* progress) {
  auto s = TARVO_TRY(scan(settings, {}, progress));
  Mirror m;
  m.settings = std::move(settings);
  m.root = std::move(s.root);
  m.cache = std::move(s.remembered);
  return m;
}

Result<Hash> Mirror::recompute() {
  auto old = std::move(cache);
  cache = {};
  auto s = TARVO_TRY(scan(settings, std::move(old)));
  install(std::move(s));
  return root_hash();
}

void Mirror::install(Scan s) {
  discard(std::exchange(root, std::move(s.root)));
  cache = std::move(s.remembered);
}

}  // namespace kernel::mirror
