#include "server/src/documents.hpp"

#include "kernel/src/platform.hpp"
#include "kernel/src/random.hpp"

#include "kernel/src/log.hpp"
#include "server/src/state_dir.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <random>
#include <set>

namespace server::documents {

namespace asio = boost::asio;
namespace mirror = kernel::mirror;
using kernel::Error;
using kernel::Result;
using kernel::messages::name_of;

namespace {

constexpr Hash kNoHash{};

using Frames = std::vector<Bytes>;

Result<Frames> one(Result<Bytes> frame) {
  if (!frame) return std::move(frame).error();
  return Frames{std::move(frame).value()};
}

Result<Bytes> success_result(const Hash& hash) {
  return DocumentMsg(DocumentMsg::DocWriteResult{0, "", hash}).to_frame();
}

bool is_markdown(std::string_view path) {
  if (path.size() < 3) return false;
  auto tail = path.substr(path.size() - 3);
  return tail[0] == '.' && (tail[1] == 'm' || tail[1] == 'M') && (tail[2] == 'd' || tail[2] == 'D');
}

/// The hash the mirror would give the document now on disk at `name` in
/// `dir`: zeros when nothing is there. Links are refused.
Result<Hash> current_hash(const mirror::RootedDir& dir, const std::string& name,
                          std::string_view shown, const mirror::Settings& settings) {
  auto kind = TARVO_TRY(dir.kind(name));
  if (kind == mirror::RootedDir::Kind::Missing) return kNoHash;
  int fd = TARVO_TRY(dir.open_read(name, shown));
  auto size = kernel::platform::file_size(fd);
  Result<Hash> h = Error("");
  if (!size) h = std::move(size).error();
  else if (!settings.content_hashed(name, *size)) h = mirror::large_hash(*size);
  else h = mirror::hash_open_file(fd);
  (void)kernel::platform::close_descriptor(fd);
  return h;
}


/// The directory of the document at `path`, reached without following links;
/// a link at the document's name is refused.
Result<mirror::RootedDir> open_for_write(const std::filesystem::path& root, const std::string& path) {
  auto parts = TARVO_TRY(mirror::components(path));
  auto dir = TARVO_TRY(mirror::RootedDir::open_parent(root, parts, path));
  auto kind = dir.kind(parts.back());
  if (kind && *kind == mirror::RootedDir::Kind::Link)
    return Error::format("cesta {} vede přes symbolický odkaz", path);
  return dir;
}

/// Puts a fully received write in place: flushed, checked and renamed over
/// the document. The refusal to send, or nothing once the document is in place.
std::optional<Result<Bytes>> finish_write(Pending& p, const mirror::Settings& settings) {
  if (auto s = kernel::platform::sync_fd(p.fd); !s) {
    p.discard();
    return write_result(ErrorCode::ServerDiskFull, s.error().full(), kNoHash);
  }
  // Someone with access to the directory may have put a link or another file
  // at the temporary name: renaming that would lose what was written.
  if (!p.dir.holds(p.temp.filename().string(), p.fd)) {
    (void)p.close();
    return write_result(ErrorCode::DocumentUnreadable,
                        fmt::format("dočasný soubor zápisu {} byl mezitím nahrazen", p.path), kNoHash);
  }
  if (auto c = p.close(); !c) {
    p.discard();
    return write_result(ErrorCode::ServerDiskFull, c.error().full(), kNoHash);
  }
  // The agent may have changed the document while the Client was writing:
  // its work is not overwritten unless the document is still what the write started from.
  const auto name = p.target.filename().string();
  auto now = current_hash(p.dir, name, p.path, settings);
  if (!now) {
    p.discard();
    return write_result(ErrorCode::DocumentUnreadable, now.error().full(), kNoHash);
  }
  if (*now != p.original) {
    p.discard();
    return write_result(ErrorCode::DocumentChanged,
                        fmt::format("{} se mezitím na Serveru změnil", p.path), *now);
  }
  if (auto r = p.dir.rename(p.temp.filename().string(), name); !r) {
    p.discard();
    return write_result(ErrorCode::DocumentUnreadable, r.error().full(), kNoHash);
  }
  return std::nullopt;
}

/// The temporary file's name for a write to the document named `target`,
/// within `limit` bytes (the directory's longest name): the name with its
/// extension replaced by `kTempExtension`, or, where that is too long, its
/// stem cut at a character boundary and followed by "~" and a hash of the
/// whole stem, so that two long names with one beginning stay apart.
std::string temp_name(std::string_view target, std::size_t limit) {
  auto dot = target.rfind('.');
  std::string_view stem = dot == std::string_view::npos || dot == 0 ? target : target.substr(0, dot);
  std::string plain = fmt::format("{}.{}", stem, kTempExtension);
  if (plain.size() <= limit) return plain;
  // FNV-1a: stable across runs, so a leftover of an interrupted write is met again.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : stem) h = (h ^ c) * 1099511628211ull;
  std::string tail = fmt::format("~{:016x}.{}", h, kTempExtension);
  std::size_t keep = limit > tail.size() ? std::min(stem.size(), limit - tail.size()) : 0;
  while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  return std::string(stem.substr(0, keep)) + tail;
}

}  // namespace

// ---- Pending ---------------------------------------------------------------------

Pending::Pending(std::string p, std::filesystem::path t, std::filesystem::path tg,
                 mirror::RootedDir d, int f, Hash o)
    : path(std::move(p)), temp(std::move(t)), target(std::move(tg)), dir(std::move(d)), fd(f),
      original(o) {}

Pending::Pending(Pending&& o) noexcept
    : path(std::move(o.path)), temp(std::move(o.temp)), target(std::move(o.target)),
      dir(std::move(o.dir)), fd(std::exchange(o.fd, -1)), written(o.written), original(o.original),
      claim(std::move(o.claim)) {}

Pending::~Pending() {
  if (fd >= 0) (void)kernel::platform::close_descriptor(fd);
}

void Pending::discard() {
  if (fd >= 0) (void)kernel::platform::close_descriptor(fd);
  fd = -1;
  dir.remove_quietly(temp.filename().string());
}

Result<void> Pending::close() {
  int f = std::exchange(fd, -1);
  if (f < 0) return kernel::success();
  return kernel::platform::close_descriptor(f);
}

// ---- Replies -------------------------------------------------------------------------

Result<Bytes> write_result(ErrorCode code, const std::string& description, const Hash& hash) {
  kernel::log::warn("server::documents", "documents: zápis odmítnut ({}): {}", name_of(code), description);
  return DocumentMsg(DocumentMsg::DocWriteResult{std::uint32_t(code), description, hash}).to_frame();
}

Result<Bytes> error(ErrorCode code, const std::string& description) {
  return DocumentMsg(DocumentMsg::DocError{std::uint32_t(code), description}).to_frame();
}

// ---- Scanner ---------------------------------------------------------------------------

struct Scanner::Shared {
  explicit Shared(mirror::Mirror m) : mirror(std::move(m)), settings(mirror.settings) {}
  /// Guards `mirror.root` and `mirror.settings`: readers query, a rescan swaps.
  kernel::runtime::RwLock lock;
  mirror::Mirror mirror;
  /// A copy for scans made without the lock (settings never change).
  const mirror::Settings settings;
  /// One rescan at a time; it alone touches `mirror.cache`.
  kernel::runtime::Mutex rescan;
  kernel::runtime::WatchSender<Hash> tx;
  /// Temporary files of the writes in progress: a second write of the same
  /// document would replace the first one's file under it.
  std::mutex writes_m;
  std::set<std::string> writing;

  /// Claims `temp` for one write; null while another write holds it.
  static std::shared_ptr<void> claim(const std::shared_ptr<Shared>& st, std::string temp) {
    std::lock_guard lock(st->writes_m);
    if (!st->writing.insert(temp).second) return nullptr;
    return std::shared_ptr<void>(st.get(), [st, temp = std::move(temp)](void*) {
      std::lock_guard lock(st->writes_m);
      st->writing.erase(temp);
    });
  }
};

mirror::Settings without_state_dir(mirror::Settings settings, const std::filesystem::path& state_dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(settings.root, ec);
  if (ec) return settings;
  const fs::path state = fs::weakly_canonical(fs::absolute(state_dir, ec), ec);
  if (ec) return settings;
  const fs::path rel = state.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return settings;
  if (rel == ".") {
    // The working directory itself: only the Server's own entries in it.
    for (const auto& own : state_dir::kOwnEntries) settings.excluded_relative.emplace_back(own.name);
    return settings;
  }
  settings.excluded_relative.push_back(rel.generic_string());
  return settings;
}

Result<Scanner> Scanner::build(mirror::Settings settings) {
  // A large tree takes seconds before Clients can connect: the log says
  // what start-up waits for.
  const auto began = std::chrono::steady_clock::now();
  kernel::log::info("server::documents", "documents: prohledávám {}", settings.root.string());
  mirror::Progress progress(kScanReportEvery, [](std::uint64_t documents, std::uint64_t read) {
    kernel::log::info("server::documents", "documents: zatím {} dokumentů, přečteno {} MB", documents,
                      read / 1048576);
  });
  auto m = mirror::Mirror::build(std::move(settings), &progress);
  if (!m) return std::move(m).error().context("první sken Pracovního adresáře");
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  kernel::log::info("server::documents", "documents: prohledáno za {:.1f} s: {} dokumentů, přečteno {} MB",
                    took.count(), progress.documents(), progress.read_bytes() / 1048576);
  // Only the first scan's error ends start-up and names where the list is set.
  m->settings.excluded_at.clear();
  auto st = std::make_shared<Shared>(std::move(m).value());
  // The receiver made with the channel is dropped: receivers exist only while streams are open.
  st->tx = kernel::runtime::watch<Hash>(st->mirror.root_hash()).first;
  return Scanner(std::move(st));
}

const mirror::Settings& Scanner::settings() const { return st_->settings; }

kernel::runtime::WatchReceiver<Hash> Scanner::watch() const { return st_->tx.subscribe(); }

asio::awaitable<Result<bool>> Scanner::recompute() const {
  auto st = st_;
  auto serial = co_await st->rescan.lock();
  // Only rescans touch the remembered hashes, and they hold `rescan`.
  auto old = std::move(st->mirror.cache);
  st->mirror.cache = {};
  TARVO_AWAIT_TRY(scanned, kernel::runtime::blocking(
      [&] { return mirror::scan(st->settings, std::move(old)); }));
  Hash root;
  mirror::Node previous;  // the old tree, freed at the end, outside the lock
  {
    auto w = co_await st->lock.write();
    previous = std::exchange(st->mirror.root, std::move(scanned.root));
    st->mirror.cache = std::move(scanned.remembered);
    root = st->mirror.root_hash();
  }
  serial.unlock();
  // Freeing a large tree takes a while too.
  co_await kernel::runtime::blocking([&] { mirror::discard(std::move(previous)); });
  bool changed = root != st->tx.borrow();
  if (changed) st->tx.send(root);  // refused while no stream watches; ignored
  co_return changed;
}

asio::awaitable<void> Scanner::run_loop(Scanner scanner, std::uint64_t interval_s) {
  auto ex = co_await asio::this_coro::executor;
  kernel::runtime::Interval timer(ex, std::chrono::seconds(std::max<std::uint64_t>(interval_s, 1)));
  for (;;) {
    co_await timer.tick();
    auto r = co_await scanner.recompute();
    if (!r) kernel::log::warn("server::documents", "documents: sken selhal: {:#}", r.error());
    else if (*r) kernel::log::debug("server::documents", "documents: zrcadlo se změnilo");
  }
}

asio::awaitable<Hash> Scanner::root_hash() const {
  auto st = st_;
  auto r = co_await st->lock.read();
  co_return st->mirror.root_hash();
}

// ---- The stream -------------------------------------------------------------------------

asio::awaitable<Result<void>> Scanner::serve(kernel::stream::Reader reader,
                                             kernel::stream::Writer writer) const {
  auto rx = watch();
  std::optional<Pending> pending;
  std::minstd_rand coin(kernel::random::seed());
  for (;;) {
    auto [changed, frame] = co_await kernel::runtime::select(rx.changed(), reader.next());
    // Both may have completed in the same step: handle both, in random order.
    bool change_first = coin() & 1;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == change_first) {
        if (!changed) continue;
        if (!*changed) co_return kernel::success();  // the channel closed
        Hash root = rx.borrow_and_update();
        auto f = TARVO_CO_TRY(DocumentMsg(DocumentMsg::MirrorChanged{root}).to_frame());
        TARVO_AWAIT_OK(writer.send(f));
        continue;
      }
      if (!frame) continue;
      if (!*frame) co_return std::move(*frame).error();
      if (!frame->value()) co_return kernel::success();  // clean end
      const auto& fr = *frame->value();
      auto msg = DocumentMsg::from_body(fr.kind, fr.body);
      if (!msg) {
        kernel::log::debug("server::documents", "documents: {:#}", msg.error());
        continue;
      }
      TARVO_AWAIT_TRY(replies, respond(*msg, pending, writer));
      for (const auto& r : replies) TARVO_AWAIT_OK(writer.send(r));  // its context is "zápis rámce"
    }
  }
}

asio::awaitable<Result<Frames>> Scanner::respond(const DocumentMsg& msg,
                                                 std::optional<Pending>& pending,
                                                 kernel::stream::Writer& writer) const {
  using M = DocumentMsg;
  auto st = st_;
  if (const auto* w = msg.get_if<M::DocWrite>()) co_return co_await begin_write(*w, pending);
  if (const auto* c = msg.get_if<M::DocWriteChunk>()) co_return co_await write_chunk(*c, pending);
  if (const auto* d = msg.get_if<M::DocMkdir>()) co_return co_await create_dir(*d);
  if (const auto* d = msg.get_if<M::DocDelete>()) co_return co_await remove(*d);

  auto guard = co_await st->lock.read();
  const auto& m = st->mirror;
  if (const auto* h = msg.get_if<M::MirrorHello>()) {
    if (h->root_hash == m.root_hash()) co_return one(M(M::MirrorUpToDate{}).to_frame());
    co_return one(M(M::MirrorChanged{m.root_hash()}).to_frame());
  }
  if (const auto* n = msg.get_if<M::NodeRequest>()) {
    auto items = m.node_items(n->path, kItemBudget);
    if (!items) co_return one(error(ErrorCode::DocumentUnreadable, items.error().full()));
    co_return one(M(M::Node{n->path, std::move(items).value()}).to_frame());
  }
  if (const auto* r = msg.get_if<M::DocRequest>()) {
    auto hash = m.document_hash(r->path);
    if (!hash) co_return one(error(ErrorCode::DocumentUnreadable, hash.error().full()));
    if (*hash != r->hash)
      co_return one(error(ErrorCode::DocumentChanged, fmt::format("{} se od výpisu změnil", r->path)));
    auto path = m.document_path(r->path);
    if (!path) co_return one(error(ErrorCode::DocumentTooLarge, path.error().full()));
    guard.unlock();
    TARVO_AWAIT_TRY(unopened, send_document(st->settings.root, r->path, r->offset, r->hash, writer));
    if (!unopened) co_return Frames{};
    // Gone or replaced since the scan: that costs this request only. The
    // mirror is stale, so it is rescanned before the answer, and the Client's
    // next listing no longer offers what cannot be sent.
    kernel::log::debug("server::documents", "documents: {:#}", *unopened);
    auto rescanned = co_await recompute();
    if (!rescanned) kernel::log::warn("server::documents", "documents: sken selhal: {:#}", rescanned.error());
    co_return one(error(ErrorCode::DocumentChanged, fmt::format("{} se od výpisu změnil", r->path)));
  }
  if (msg.get_if<M::MirrorAck>()) co_return Frames{};
  kernel::log::debug("server::documents", "documents: {} sem nepatří", msg.debug());
  co_return Frames{};
}

asio::awaitable<Result<std::optional<Error>>> send_document(const std::filesystem::path& root,
                                                            const std::string& path, std::uint64_t offset,
                                                            const Hash& hash, kernel::stream::Writer& writer) {
  const auto abs = (root / path).string();
  struct Open {
    int fd = -1;
    ~Open() {
      if (fd >= 0) (void)kernel::platform::close_descriptor(fd);
    }
  } file;
  std::uint64_t length = 0;
  // Each chunk is read straight into its frame, which goes to the stream as
  // it is (the stream copies what it keeps). Up to 16 chunk frames per hop to
  // the blocking pool, read with one readv straight into their data: a hop
  // wakes a thread both ways, which costs more than reading 64 KiB. A hop
  // reads only what the stream has room for, so a phone that does not read
  // holds no read-ahead here; a stream that waits long for room gives its
  // buffers back meanwhile.
  constexpr std::size_t kHopChunks = 16;
  constexpr std::size_t kHopMost = kHopChunks * kSendChunk;
  constexpr std::size_t kHead = kernel::messages::FrameParts::kHeadRoom;
  constexpr auto kKeepBuffers = std::chrono::milliseconds(200);
  std::vector<kernel::messages::InPlaceFrame> slots;
  std::size_t each = kSendChunk;
  bool at_end = false;
  // The data bytes a hop may read with `held` bytes of room: each frame's
  // head comes out of the room too.
  auto data_room = [&](std::size_t held) {
    std::size_t frames = std::min(kHopChunks, (held + each - 1) / each);
    return held > frames * kHead ? held - frames * kHead : std::size_t{1};
  };
  // Reads up to `limit` bytes into the slots (adding the slots it needs), up
  // to the end of the file.
  auto fill = [&](std::size_t& got, std::size_t limit) -> Result<void> {
    got = 0;
    const std::size_t want = std::min(limit, kHopChunks * each);
    while (slots.size() * each < want) slots.emplace_back(each);
    while (got < want) {
      std::span<std::uint8_t> parts[kHopChunks];
      std::size_t n_parts = 0;
      for (std::size_t i = got / each, skip = got % each, left = want - got; left > 0; ++i, skip = 0) {
        auto d = slots[i].data();
        std::size_t take = std::min(d.size() - skip, left);
        parts[n_parts++] = d.subspan(skip, take);
        left -= take;
      }
      auto n = kernel::platform::read_some(file.fd, std::span(parts, n_parts));
      if (!n) return std::move(n).error();
      if (*n == 0) {
        at_end = true;
        break;
      }
      got += *n;
    }
    return kernel::success();
  };
  auto held = co_await writer.reserve(kHopMost);
  if (!held) co_return std::move(held).error();
  std::size_t got = 0;
  std::optional<Error> unopened;
  // The first hop also opens the file: most documents are small.
  TARVO_AWAIT_OK(kernel::runtime::blocking([&]() -> Result<void> {
    auto fd = [&]() -> Result<int> {
      auto parts = TARVO_TRY(mirror::components(path));
      if (parts.empty()) return Error::format("{} je adresář", path);
      auto dir = TARVO_TRY(mirror::RootedDir::open_parent(root, parts, path));
      return dir.open_read(parts.back(), path);
    }();
    if (!fd) {
      unopened = std::move(fd).error().context(fmt::format("otevření {}", abs));
      return kernel::success();
    }
    file.fd = *fd;
    length = TARVO_TRY(kernel::platform::file_size(file.fd).context(fmt::format("čtení {}", abs)));
    // An offset at or past the end has nothing to send; seeking that far may fail.
    if (offset >= length) {
      at_end = true;
      return kernel::success();
    }
    if (offset != 0) TARVO_TRY(kernel::platform::seek(file.fd, offset).context(fmt::format("čtení {}", abs)));
    // A small document gets a small buffer; one byte more than it holds
    // shows its end without another read. One started while the connection
    // has little room goes in smaller chunks, so streams that wait hold
    // little each.
    const std::uint64_t rest = length - offset + 1;
    each = std::size_t(std::min<std::uint64_t>({kSendChunk, rest, std::uint64_t(*held)}));
    return fill(got, std::size_t(std::min<std::uint64_t>(rest, data_room(*held))))
        .context(fmt::format("čtení {}", abs));
  }));
  if (unopened) {
    // Nothing went out: the room goes back and the stream goes on.
    TARVO_AWAIT_OK(writer.reserve(0));
    co_return unopened;
  }
  std::uint64_t position = offset;
  while (got > 0) {
    for (std::size_t i = 0; i < slots.size() && got > 0; ++i) {
      const std::size_t n = std::min(each, got);
      auto f = slots[i].frame(kernel::messages::FrameParts::doc_chunk(position, n), n);
      TARVO_AWAIT_OK(writer.send(f));
      position += n;
      got -= n;
    }
    if (at_end) break;
    // A short wait for room keeps the buffers; a phone that does not read
    // makes it a long one, and they go back meanwhile.
    auto soon = co_await kernel::runtime::with_timeout(writer.reserve(kHopMost), kKeepBuffers);
    if (soon) {
      held = std::move(*soon);
    } else {
      slots.clear();
      slots.shrink_to_fit();
      held = co_await writer.reserve(kHopMost);
    }
    if (!held) co_return std::move(held).error();
    auto filled = co_await kernel::runtime::blocking([&] { return fill(got, data_room(*held)); });
    if (!filled) co_return std::move(filled).error().context(fmt::format("čtení {}", abs));
  }
  slots.clear();
  slots.shrink_to_fit();
  auto end = TARVO_CO_TRY(DocumentMsg(DocumentMsg::DocEnd{hash, length}).to_frame());
  TARVO_AWAIT_OK(writer.send(end));
  // What this document did not use goes back to the stream's other work.
  TARVO_AWAIT_OK(writer.reserve(0));
  co_return std::nullopt;
}

// ---- Changes ------------------------------------------------------------------------------

asio::awaitable<Result<Frames>> Scanner::begin_write(const DocumentMsg::DocWrite& msg,
                                                     std::optional<Pending>& pending) const {
  auto st = st_;
  if (pending) {
    pending->discard();
    pending.reset();
  }
  if (!is_markdown(msg.path))
    co_return one(write_result(ErrorCode::DocumentUnreadable,
                               fmt::format("{} není textový Dokument", msg.path), kNoHash));
  // The longest name the working directory's file system allows; beyond it
  // every step below would fail with the system's bare "File name too long".
  const std::size_t limit = kernel::platform::longest_name(st->settings.root).value_or(255);
  const auto slash = msg.path.rfind('/');
  const std::size_t name_size = msg.path.size() - (slash == std::string::npos ? 0 : slash + 1);
  if (name_size > limit)
    co_return one(write_result(ErrorCode::DocumentUnreadable,
                               fmt::format("název {} má {} B, souborový systém dovoluje nejvýš {} B", msg.path,
                                           name_size, limit),
                               kNoHash));
  std::filesystem::path target;
  {
    auto guard = co_await st->lock.read();
    const auto& m = st->mirror;
    if (msg.original_hash == kNoHash) {
      auto p = m.path_for_create(msg.path);
      if (!p) co_return one(write_result(ErrorCode::DocumentUnreadable, p.error().full(), kNoHash));
      target = std::move(p).value();
    } else {
      auto p = m.document_path(msg.path);
      if (!p) co_return one(write_result(ErrorCode::DocumentUnreadable, p.error().full(), kNoHash));
      target = std::move(p).value();
      auto current = m.document_hash(msg.path);
      Hash now = current ? *current : kNoHash;
      if (now != msg.original_hash)
        co_return one(write_result(ErrorCode::DocumentChanged,
                                   fmt::format("{} se mezitím na Serveru změnil", msg.path), now));
    }
  }
  // The checks above passed; open the directory afresh without following links,
  // since the tree on disk may have changed since the last scan.
  auto opened = co_await kernel::runtime::blocking([&] { return open_for_write(st->settings.root, msg.path); });
  if (!opened) co_return one(write_result(ErrorCode::DocumentUnreadable, opened.error().full(), kNoHash));
  auto& dir = *opened;
  auto temp = target.parent_path() / temp_name(target.filename().string(), limit);
  // "a.md" and "a.MD" share one temporary name, so the claim is on that name.
  auto claim = Shared::claim(st, temp.string());
  if (!claim) {
    Hash now = kNoHash;
    {
      auto guard = co_await st->lock.read();
      if (auto h = st->mirror.document_hash(msg.path)) now = *h;
    }
    co_return one(write_result(ErrorCode::DocumentChanged,
                               fmt::format("{} právě zapisuje jiné spojení", msg.path), now));
  }
  auto fd = co_await kernel::runtime::blocking([&] { return dir.create_new(temp.filename().string()); });
  if (!fd) co_return one(write_result(ErrorCode::ServerDiskFull, fd.error().full(), kNoHash));
  pending.emplace(msg.path, std::move(temp), std::move(target), std::move(dir), *fd,
                  msg.original_hash);
  pending->claim = std::move(claim);
  co_return Frames{};
}

asio::awaitable<Result<Frames>> Scanner::write_chunk(const DocumentMsg::DocWriteChunk& msg,
                                                     std::optional<Pending>& pending) const {
  auto st = st_;
  if (!pending)
    co_return one(write_result(ErrorCode::ProtocolViolation, "část zápisu bez DocWrite", kNoHash));
  if (auto w = co_await kernel::runtime::blocking([&] { return kernel::platform::write_all(pending->fd, msg.data); }); !w) {
    pending->discard();
    pending.reset();
    co_return one(write_result(ErrorCode::ServerDiskFull, w.error().full(), kNoHash));
  }
  pending->written += msg.data.size();
  if (!msg.end) co_return Frames{};

  Pending p = std::move(*pending);
  pending.reset();
  auto refused = co_await kernel::runtime::blocking([&] { return finish_write(p, st->settings); });
  if (refused) co_return one(std::move(*refused));
  kernel::log::info("server::documents", "documents: zapsáno {} ({} B)", p.path, p.written);
  TARVO_AWAIT_OK(recompute());
  Hash hash = kNoHash;
  {
    auto guard = co_await st->lock.read();
    if (auto h = st->mirror.document_hash(p.path)) hash = *h;
  }
  co_return one(success_result(hash));
}

asio::awaitable<Result<Frames>> Scanner::create_dir(const DocumentMsg::DocMkdir& msg) const {
  auto st = st_;
  {
    auto guard = co_await st->lock.read();
    auto p = st->mirror.path_for_dir(msg.path);
    if (!p) {
      kernel::log::warn("server::documents", "documents: složka {} odmítnuta — {:#}", msg.path, p.error());
      co_return one(write_result(ErrorCode::DocumentUnreadable, p.error().full(), kNoHash));
    }
  }
  auto made = co_await kernel::runtime::blocking([&]() -> Result<void> {
    auto parts = TARVO_TRY(mirror::components(msg.path));
    auto dir = TARVO_TRY(mirror::RootedDir::open_parent(st->settings.root, parts, msg.path));
    return dir.make_dir(parts.back());
  });
  if (!made) co_return one(write_result(ErrorCode::DocumentUnreadable, made.error().full(), kNoHash));
  kernel::log::info("server::documents", "documents: založena složka {}", msg.path);
  TARVO_AWAIT_OK(recompute());
  co_return one(success_result(kNoHash));
}

asio::awaitable<Result<Frames>> Scanner::remove(const DocumentMsg::DocDelete& msg) const {
  auto st = st_;
  {
    auto guard = co_await st->lock.read();
    const auto& m = st->mirror;
    auto p = m.document_path(msg.path);
    if (!p) co_return one(write_result(ErrorCode::DocumentUnreadable, p.error().full(), kNoHash));
    auto current = m.document_hash(msg.path);
    Hash now = current ? *current : kNoHash;
    if (now != msg.hash)
      co_return one(write_result(ErrorCode::DocumentChanged,
                                 fmt::format("{} se mezitím na Serveru změnil", msg.path), now));
  }
  // The mirror may be older than the disk: what is deleted must still be what
  // the Client saw.
  std::optional<Hash> changed;
  auto removed = co_await kernel::runtime::blocking([&]() -> Result<void> {
    auto parts = TARVO_TRY(mirror::components(msg.path));
    auto dir = TARVO_TRY(mirror::RootedDir::open_parent(st->settings.root, parts, msg.path));
    auto now = TARVO_TRY(current_hash(dir, parts.back(), msg.path, st->settings));
    if (now != msg.hash) {
      changed = now;
      return kernel::success();
    }
    return dir.remove_file(parts.back(), msg.path);
  });
  if (!removed)
    co_return one(write_result(ErrorCode::DocumentUnreadable, removed.error().full(), kNoHash));
  if (changed)
    co_return one(write_result(ErrorCode::DocumentChanged,
                               fmt::format("{} se mezitím na Serveru změnil", msg.path), *changed));
  kernel::log::info("server::documents", "documents: smazáno {}", msg.path);
  TARVO_AWAIT_OK(recompute());
  co_return one(success_result(kNoHash));
}

}  // namespace server::documents
