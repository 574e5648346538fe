// The document mirror: an in-memory tree of the documents below one root
// directory, with a BLAKE3 hash for every file and directory.
//
// The hash layouts are shared with the Client core, so both ends must compute
// them identically:
//   file         BLAKE3 of its content;
//   placeholder  BLAKE3 of "neprenaseno:" + size as big-endian u64 (not transferred);
//   directory    BLAKE3 over, per child in byte order of names:
//                name, 0x00, kind (0x01 file, 0x02 directory), child hash.
//
// Scans never follow symbolic links and open regular files only. A `Mirror`
// has no lock of its own; its owner serialises writers. The rooted file access
// at the end lets callers touch files below the root without leaving it.
#pragma once

#include "kernel/src/error.hpp"
#include "kernel/src/messages/messages.hpp"

#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace kernel::mirror {

using Hash = messages::Hash;

/// What a mirror covers.
struct Settings {
  /// Absolute path of the mirrored directory.
  std::filesystem::path root;
  /// Entry names left out at any depth (exact, case-sensitive).
  std::vector<std::string> excluded;
  /// Paths relative to the root ("a/b"), each left out with all below it.
  std::vector<std::string> excluded_relative;
  /// Extensions (without the dot) of documents, ASCII-case-insensitive.
  std::vector<std::string> extensions;
  /// Files up to this size are always hashed from their content.
  std::uint64_t prefetch_limit = 0;
  /// Files above this size always get a placeholder.
  std::uint64_t document_limit = 104857600;
  /// Documents known not to be transferred ("a/b.md" → size): placeholders.
  std::map<std::string, std::uint64_t> not_transferred;
  /// Newest files kept per directory directly inside "tests/results"; 0 keeps all.
  std::size_t window = 20;
  /// Every file is a document whatever its extension.
  bool mirror_all = false;
  /// Where `excluded` is set, as the advice for a directory that cannot be
  /// read names it after "do excluded_paths"; empty: not named.
  std::string excluded_at;

  /// The defaults for a root.
  static Settings with_defaults(std::filesystem::path root);
  /// Whether the file `name` in the directory `dir` (relative path) is a document.
  bool is_mirrored(std::string_view dir, std::string_view name) const;
  /// Whether a mirrored file of this name and size is hashed from its content
  /// (otherwise its hash is `large_hash` of its size).
  bool content_hashed(std::string_view name, std::uint64_t size) const;

  bool operator==(const Settings&) const = default;
};

/// A last-write timestamp exactly as the file system reports it.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  auto operator<=>(const FileTime&) const = default;
};

struct Node;

/// Children by name, in byte order of the UTF-8 names. One sorted vector per
/// directory: a tree costs two allocations per directory, not one per entry,
/// both when a scan builds it and when it is freed. A copy shares the vector
/// until either side changes it (any non-const access): a rescan keeps an
/// unchanged directory's children as they were, neither built anew nor freed
/// with the old tree. Names must not be changed through the iterators, and
/// non-const iterators must not outlive a copy made after them.
class Children {
 public:
  using value_type = std::pair<std::string, Node>;
  using Items = std::vector<value_type>;
  using iterator = Items::iterator;
  using const_iterator = Items::const_iterator;

  /// Collects entries in any order and sorts them once. Of equal names the
  /// result is what the same calls on a `Children` would have kept.
  class Builder {
   public:
    void emplace(std::string_view name, Node node);
    void insert_or_assign(std::string_view name, Node node);
    bool empty() const;
    /// The children collected so far; the builder is left empty for reuse.
    Children finish();
    /// Drops what was collected; a builder that grew very large gives its
    /// memory back.
    void clear();

   private:
    Items entries_;
    std::vector<bool> replaces_;  ///< per entry: insert_or_assign, else emplace
    /// Per entry: its first eight bytes as a big-endian number, its index.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> order_;
  };

  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  std::size_t size() const;
  bool empty() const;

  iterator find(std::string_view name);
  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const;
  /// Throws std::out_of_range when `name` is missing.
  Node& at(std::string_view name);
  const Node& at(std::string_view name) const;

  /// Adds `name` unless it is there; the bool says whether it was added.
  std::pair<iterator, bool> emplace(std::string name, Node node);
  /// Adds `name`, or replaces the node already there.
  std::pair<iterator, bool> insert_or_assign(std::string name, Node node);
  /// Removes `name`; returns how many entries went (0 or 1).
  std::size_t erase(std::string_view name);
  /// Removes every entry for which `drop(entry)` holds, in one pass.
  template <class Pred>
  void erase_if(Pred drop);
  /// Moves in the entries of `other` whose names are not here yet.
  void merge(Children&& other);

  bool operator==(const Children& o) const;

 private:
  const Items& items() const;
  /// The vector, made this object's own first if it is shared.
  Items& own();
  const_iterator lower_bound(std::string_view name) const;
  std::shared_ptr<Items> items_;  ///< null while empty
};

struct File {
  bool not_transferred = false;  ///< `hash` is a placeholder
  Hash hash{};
  std::uint64_t size = 0;
  bool operator==(const File&) const = default;
};

struct Directory {
  Children children;
  Hash hash{};
  bool operator==(const Directory&) const;
};

/// One entry of the tree.
struct Node {
  std::variant<File, Directory> v;

  Node() : v(Directory{}) {}
  Node(File f) : v(std::move(f)) {}
  Node(Directory d) : v(std::move(d)) {}

  const Hash& hash() const;
  bool is_dir() const { return v.index() == 1; }
  const File* file() const { return std::get_if<File>(&v); }
  File* file() { return std::get_if<File>(&v); }
  const Directory* dir() const { return std::get_if<Directory>(&v); }
  Directory* dir() { return std::get_if<Directory>(&v); }
  bool operator==(const Node&) const = default;
};

inline bool Directory::operator==(const Directory& o) const {
  return hash == o.hash && children == o.children;
}

// Defined here, where `Node` is complete.
inline bool Children::Builder::empty() const { return entries_.empty(); }
inline const Children::Items& Children::items() const {
  static const Items none;
  return items_ ? *items_ : none;
}
inline Children::iterator Children::begin() { return own().begin(); }
inline Children::iterator Children::end() { return own().end(); }
inline Children::const_iterator Children::begin() const { return items().begin(); }
inline Children::const_iterator Children::end() const { return items().end(); }
inline std::size_t Children::size() const { return items().size(); }
inline bool Children::empty() const { return items().empty(); }
inline bool Children::contains(std::string_view name) const { return find(name) != end(); }
inline bool Children::operator==(const Children& o) const {
  return items_ == o.items_ || items() == o.items();
}

template <class Pred>
void Children::erase_if(Pred drop) {
  std::erase_if(own(), drop);
}

/// How a scanned directory ended.
enum class Outcome {
  Content,          ///< it holds at least one child
  NoFiles,          ///< no child and no file met below it
  NothingMirrored,  ///< no child, but files were met that are not documents or unreadable
};

/// What a scan remembers of one hashed file.
struct CacheEntry {
  FileTime mtime;
  std::uint64_t size = 0;
  Hash hash{};
  bool operator==(const CacheEntry&) const = default;
};

/// The remembered files of one directory, in the order the listing gave them:
/// a rescan of an unchanged directory then finds each name at its old place.
struct DirCache {
  std::vector<std::pair<std::string, CacheEntry>> files;
  /// The directory's hash and children (shared with the tree) when its
  /// children were exactly these files: a rescan that finds them all
  /// unchanged takes both as they are.
  std::optional<Hash> files_only_hash;
  Children files_only;
  /// The names a scan left out here (not UTF-8, too deep), in byte order:
  /// the next scan warns only of the others.
  std::vector<std::string> left_out;
  bool operator==(const DirCache&) const = default;
};

/// The remembered hashes of one scan: by a directory's absolute path, then by
/// file name. Together they key each file by its absolute path.
using CacheMap = std::unordered_map<std::string, DirCache>;

/// The number of files a cache map remembers.
std::size_t cached_files(const CacheMap& map);
/// What a cache map remembers for the file at the absolute `path`, if anything.
const CacheEntry* cached(const CacheMap& map, const std::filesystem::path& path);

/// The pair of maps used during one scan.
struct Cache {
  CacheMap old;   ///< what the previous scan remembered
  CacheMap next;  ///< filled by this scan

  /// The content hash of the file at the absolute `path`: reused from `old`
  /// when mtime and size are unchanged, else read. Recorded in `next`.
  Result<Hash> hash(const std::string& path, FileTime mtime, std::uint64_t size);
};

/// The placeholder hash of a document not transferred.
Hash large_hash(std::uint64_t size);
/// The directory hash of a children map.
Hash dir_hash(const Children& children);
/// BLAKE3 of the whole content of the regular file at `path`, links not followed.
Result<Hash> file_hash(const std::filesystem::path& path);

/// Scans the directory `dir` (absolute) whose relative path is `rel`.
Result<std::pair<Node, Outcome>> build_node(const Settings& settings,
                                            const std::filesystem::path& dir,
                                            const std::string& rel, Cache& cache);

/// Placeholders for the documents of `list`, then hashes recomputed.
void apply_not_transferred(Node& node, const std::map<std::string, std::uint64_t>& list);
/// Sets a placeholder file at `pieces` below `node`, making missing directories.
void insert(Node& node, std::span<const std::string> pieces, std::uint64_t size);
/// Recomputes every directory hash, depth first.
void recompute_hashes(Node& node);

/// A finished scan of a whole root, not yet installed in a mirror.
struct Scan {
  Node root;
  CacheMap remembered;
};

/// What a scan has got through so far, for reports on a long one. Scanning
/// threads add to it once per directory; once `every` has passed since the
/// last report, the first of them to add calls `report` on its own thread.
class Progress {
 public:
  using Report = std::function<void(std::uint64_t documents, std::uint64_t read_bytes)>;
  Progress(std::chrono::steady_clock::duration every, Report report);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  /// Counts the documents of one directory and the bytes read to hash them.
  void add(std::uint64_t documents, std::uint64_t read_bytes);
  std::uint64_t documents() const { return documents_.load(std::memory_order_relaxed); }
  std::uint64_t read_bytes() const { return read_bytes_.load(std::memory_order_relaxed); }

 private:
  const std::chrono::steady_clock::duration every_;
  const Report report_;
  std::atomic<std::uint64_t> documents_{0};
  std::atomic<std::uint64_t> read_bytes_{0};
  std::atomic<std::chrono::steady_clock::rep> next_;  ///< when the next report is due
};

/// Scans the whole root with the remembered hashes `old`; placeholders of
/// `not_transferred` applied. It only reads `settings`, so an owner can run it
/// without its lock and take the lock only to `install` the result. Blocking:
/// the subtrees of the first two levels below the root are scanned on up to 8
/// threads started for the scan, with the result of one sequential walk.
/// Counts go to `progress` when given.
Result<Scan> scan(const Settings& settings, CacheMap old, Progress* progress = nullptr);

/// Frees a tree (blocking: a large one takes a millisecond or more).
void discard(Node tree);

/// Three lists a Client acts on after comparing a listing.
struct Diff {
  std::vector<std::string> expand;  ///< directories to list next
  std::vector<std::string> fetch;   ///< files to download
  std::vector<std::string> remove;  ///< local entries to delete
  bool operator==(const Diff&) const = default;
};

/// What to list, download and delete, from the local and remote items of one listing.
Diff compare(std::span<const messages::Item> local, std::span<const messages::Item> remote);

/// The tree with its settings and remembered hashes.
struct Mirror {
  Settings settings;
  Node root;        ///< always a directory
  CacheMap cache;   ///< absolute path → what the last successful scan saw

  /// First scan of the root; counts go to `progress` when given.
  static Result<Mirror> build(Settings settings, Progress* progress = nullptr);
  /// Rescans, reusing unchanged hashes; returns the new root hash. On failure
  /// the tree stays and the remembered hashes are dropped.
  Result<Hash> recompute();
  /// Replaces the tree and the remembered hashes with those of a scan.
  void install(Scan scan);

  const Hash& root_hash() const { return root.hash(); }

  /// The node at a relative path (the root for an empty path).
  Result<const Node*> find(std::string_view path) const;
  /// The hash of the node at a relative path.
  Result<Hash> document_hash(std::string_view path) const;
  /// Absolute path of a file the Client may download.
  Result<std::filesystem::path> document_path(std::string_view path) const;
  /// Absolute path at which a new directory may be created (creates nothing).
  Result<std::filesystem::path> path_for_dir(std::string_view path) const;
  /// Absolute path at which a new document may be created (creates nothing).
  Result<std::filesystem::path> path_for_create(std::string_view path) const;
  /// The items below a directory, breadth first, within a budget of estimated bytes.
  Result<std::vector<messages::Item>> node_items(std::string_view path, std::size_t budget) const;
};

/// The plain names of a Client path; "cesta {} obsahuje nepovolený prvek" for
/// an absolute path, a leading ".", any ".." or a NUL byte.
Result<std::vector<std::string>> components(std::string_view path);

// ---- Rooted file access --------------------------------------------------
//
// A path below the root is reached one component at a time from the root,
// never following a symbolic link: a link anywhere on the way, or as the final
// name, is refused with "cesta {} vede přes symbolický odkaz". Nothing outside
// the root is read, created or changed this way.

/// An open directory below the root. Owns its descriptor; move-only.
class RootedDir {
 public:
  /// Opens the directory holding the last of `parts` (all parts but the last),
  /// starting at `root`. `shown` is the path as the Client gave it (for texts).
  static Result<RootedDir> open_parent(const std::filesystem::path& root,
                                       std::span<const std::string> parts,
                                       std::string_view shown);
  RootedDir(RootedDir&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RootedDir& operator=(RootedDir&& o) noexcept;
  RootedDir(const RootedDir&) = delete;
  RootedDir& operator=(const RootedDir&) = delete;
  ~RootedDir();

  /// What stands at `name` in this directory, links not followed.
  enum class Kind { Missing, File, Directory, Link, Other };
  Result<Kind> kind(const std::string& name) const;
  /// Opens the regular file `name` for reading (descriptor; a link or any
  /// non-regular file is refused). The caller owns the descriptor.
  Result<int> open_read(const std::string& name, std::string_view shown) const;
  /// Creates `name` anew for writing: O_EXCL and no link followed; a stale
  /// file or link at that name is removed first. The caller owns the descriptor.
  Result<int> create_new(const std::string& name) const;
  /// Makes the directory `name`.
  Result<void> make_dir(const std::string& name) const;
  /// Removes the regular file `name` (a link or directory is refused).
  Result<void> remove_file(const std::string& name, std::string_view shown) const;
  /// Removes `name` whatever regular file or link it is; errors ignored.
  void remove_quietly(const std::string& name) const;
  /// Renames `from` over `to` inside this directory.
  Result<void> rename(const std::string& from, const std::string& to) const;
  /// Whether `name` is still the regular file open as `fd` (not a link or a
  /// file put in its place).
  bool holds(const std::string& name, int fd) const;

 private:
  explicit RootedDir(int fd) : fd_(fd) {}
  int fd_ = -1;
};

/// BLAKE3 of everything readable from the open descriptor `fd`.
Result<Hash> hash_open_file(int fd);

/// The text of the last operating-system error of a file operation.
std::string system_text(int err);

}  // namespace kernel::mirror
