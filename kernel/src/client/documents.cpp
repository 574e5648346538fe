// The Documents stream's task: syncing the mirror copy with the Server's,
// downloads with requests sent ahead, fetches into the cache, writes, new
// directories and deletions. Reopened after a back-off while the channel holds.
#include "kernel/src/client/client.hpp"

#include "kernel/src/client/internal.hpp"
#include "kernel/src/frame.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/client/sync.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <system_error>

namespace kernel::client {

namespace fs = std::filesystem;

namespace {

/// Document requests sent ahead of their answers during a sync.
constexpr std::size_t kRequestsAhead = 64;
/// What the on-demand cache may hold before its oldest files go.
constexpr std::uint64_t kCacheBudget = 256ull << 20;

/// Reads Documents frames until `want` says it has what it waited for; a
/// `MirrorChanged` met on the way sets `changed`.
template <typename Want>
asio::awaitable<Result<std::optional<DocumentMsg>>> await_doc(Frames& reader, bool& changed,
                                                              Want want) {
  for (;;) {
    Result<std::optional<DocumentMsg>> msg = co_await next_msg<DocumentMsg>(reader);
    if (!msg) co_return std::move(msg).error();
    if (!*msg) co_return Error("proud Dokumentů skončil");
    if ((*msg)->get_if<DocumentMsg::MirrorChanged>() && !want(**msg)) {
      // Its root is the one the next pass asks for: the copy is not in sync.
      changed = true;
      continue;
    }
    if (want(**msg)) co_return std::move(*msg);
  }
}

using Download = std::variant<std::vector<std::uint8_t>, DocumentMsg::DocError>;
/// A document to download: its path and the hash it was listed with.
using Wanted = std::pair<std::string, Hash>;

/// Downloads documents whole, each as its chunks in order up to `DocEnd` or
/// as the Server's `DocError`, with up to `kRequestsAhead` requests in flight:
/// the Server answers one stream's requests in order, so answers match
/// requests by position and small documents do not each cost a round trip.
/// `done` gets each outcome in the order of `wanted`.
asio::awaitable<Result<void>> download_all(stream::Writer& writer, Frames& reader, bool& changed,
                                           const std::vector<Wanted>& wanted,
                                           std::function<void(std::size_t, Download)> done) {
  std::size_t sent = 0;
  for (std::size_t got = 0; got < wanted.size(); ++got) {
    // Refilled half a window at a time, in one write: one packet carries many.
    if (sent < wanted.size() && sent - got <= kRequestsAhead / 2) {
      std::vector<std::uint8_t> batch;
      for (; sent < wanted.size() && sent - got < kRequestsAhead; ++sent) {
        auto frame = DocumentMsg(DocumentMsg::DocRequest{wanted[sent].first, wanted[sent].second, 0}).to_frame();
        if (!frame) co_return std::move(frame).error();
        batch.insert(batch.end(), frame->begin(), frame->end());
      }
      TARVO_AWAIT_OK(writer.send(batch));
    }
    std::vector<std::uint8_t> data;
    for (;;) {
      TARVO_AWAIT_TRY(msg, await_doc(reader, changed, [](const DocumentMsg& m) {
        return m.get_if<DocumentMsg::DocChunk>() || m.get_if<DocumentMsg::DocEnd>() ||
               m.get_if<DocumentMsg::DocError>();
      }));
      if (auto* chunk = msg->get_if<DocumentMsg::DocChunk>()) {
        if (chunk->offset != data.size()) co_return Error::format("{}: část mimo pořadí", wanted[got].first);
        data.insert(data.end(), chunk->data.begin(), chunk->data.end());
      } else if (auto* err = msg->get_if<DocumentMsg::DocError>()) {
        done(got, Download(*err));
        break;
      } else {
        done(got, Download(std::move(data)));
        break;
      }
    }
  }
  co_return success();
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

/// What the steps of one Documents stream share.
struct Kernel::Documents {
  Session& session;
  stream::Writer& writer;
  Frames& reader;
  const std::uint64_t epoch;  ///< of the pairing the channel was dialled for
  fs::path root;              ///< of the mirror copy
};

asio::awaitable<void> Kernel::documents_task(std::shared_ptr<Session> session,
                                             runtime::Receiver<Command>& commands) {
  // Whatever ends a Documents stream, another is opened after a back-off:
  // the channel and its other streams go on.
  std::uint32_t attempt = 0;
  for (;;) {
    const auto opened_at = std::chrono::steady_clock::now();
    if (!co_await documents_stream(*session, commands)) co_return;
    if (std::chrono::steady_clock::now() - opened_at >= kHeldLong) attempt = 0;
    if (auto& doing = session->doing) {
      // As when a channel is lost: a write or deletion that may have been
      // carried out is reported, a sync is made by the next stream anyway,
      // and any other request goes first on it.
      auto& v = doing->v;
      if (session->doing_written &&
          (std::holds_alternative<Command::WriteDocument>(v) || std::holds_alternative<Command::Delete>(v))) {
        report_unconfirmed(*doing);
        doing.reset();
      } else if (std::holds_alternative<Command::Sync>(v)) {
        doing.reset();
      }
      session->doing_written = false;
    }
    const auto delay = backoff_delay(++attempt);
    log::debug(kTarget, "jádro: proud Dokumentů otevřu znovu za {} ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    co_await runtime::sleep_for(delay);
  }
}

asio::awaitable<bool> Kernel::documents_stream(Session& session, runtime::Receiver<Command>& commands) {
  auto opened = co_await open_stream(session.channel, StreamKind::Documents);
  if (!opened) {
    log::debug(kTarget, "jádro: proud Dokumentů nelze otevřít: {:#}", opened.error());
    co_return true;
  }
  Frames reader(executor_, std::move(opened->reader));
  Documents docs{session, opened->writer, reader, session.epoch, {}};
  if (!while_paired(docs.epoch, [&] { docs.root = storage_.mirror(); })) co_return false;

  if (auto r = co_await run_sync(docs); !r) {
    log::debug(kTarget, "jádro: synchronizace Dokumentů skončila: {:#}", r.error());
    co_return true;
  }
  // A request the last stream took and did not answer goes first.
  if (session.doing) {
    if (auto r = co_await carry_out(docs, *session.doing); !r) {
      log::debug(kTarget, "jádro: proud Dokumentů skončil: {:#}", r.error());
      co_return true;
    }
    session.doing.reset();
  }
  for (;;) {
    auto [frame, cmd] = co_await runtime::select(reader.next(), commands.recv());
    // Kept from here until answered: a channel lost meanwhile hands it on.
    if (cmd && *cmd) {
      session.doing = std::move(**cmd);
      session.doing_written = false;
    }
    Result<void> outcome;
    if (frame) {
      if (!*frame || !**frame) co_return true;
      auto msg = DocumentMsg::from_body((**frame)->kind, (**frame)->body);
      if (msg && msg->get_if<DocumentMsg::MirrorChanged>()) outcome = co_await run_sync(docs);
    }
    if (cmd && outcome) {
      if (!*cmd) co_return false;
      outcome = co_await carry_out(docs, *session.doing);
    }
    if (!outcome) {
      log::debug(kTarget, "jádro: proud Dokumentů skončil: {:#}", outcome.error());
      co_return true;
    }
    if (cmd) session.doing.reset();
  }
}

asio::awaitable<Result<void>> Kernel::carry_out(Documents& docs, const Command& command) {
  ++documents_waiting_;
  struct Waiting {
    std::atomic<int>& n;
    ~Waiting() { --n; }
  } counted{documents_waiting_};
  const auto& v = command.v;
  if (std::get_if<Command::Sync>(&v)) co_return co_await run_sync(docs);
  if (auto* f = std::get_if<Command::Fetch>(&v)) co_return co_await fetch(docs, *f);
  if (auto* w = std::get_if<Command::WriteDocument>(&v)) co_return co_await write_document(docs, *w);
  if (auto* m = std::get_if<Command::MakeDir>(&v)) co_return co_await make_dir(docs, *m);
  if (auto* d = std::get_if<Command::Delete>(&v)) co_return co_await delete_document(docs, *d);
  co_return success();
}

asio::awaitable<Result<void>> Kernel::run_sync(Documents& docs) {
  bool changed = true;
  for (int pass = 0; changed && pass < 8; ++pass) {
    changed = false;
    TARVO_AWAIT_OK(sync_pass(docs, changed));
  }
  co_return success();
}

asio::awaitable<Result<void>> Kernel::sync_pass(Documents& docs, bool& changed) {
  auto& writer = docs.writer;
  auto& reader = docs.reader;
  const auto& root = docs.root;
  const auto epoch = docs.epoch;
  // File work in the copy, only while the pairing is the channel's.
  auto paired = [&](auto&& f) {
    if (!while_paired(epoch, f)) return Result<void>(Error("párování se změnilo"));
    return Result<void>(success());
  };
  auto not_transferred = TARVO_CO_TRY(sync::load_not_transferred(root));
  auto local = TARVO_CO_TRY(sync::local_mirror(root, not_transferred));
  {
    auto message = DocumentMsg(DocumentMsg::MirrorHello{local.root_hash()});
    TARVO_AWAIT_OK(send_msg(writer, message));
  }
  TARVO_AWAIT_TRY(answer, await_doc(reader, changed, [](const DocumentMsg& m) {
    return m.get_if<DocumentMsg::MirrorUpToDate>() || m.get_if<DocumentMsg::MirrorChanged>();
  }));
  // What the copy must hash to once the pass is done.
  Hash servers = local.root_hash();
  if (auto* told = answer->get_if<DocumentMsg::MirrorChanged>()) servers = told->root_hash;
  if (answer->get_if<DocumentMsg::MirrorChanged>()) {
    std::deque<std::string> queue{""};
    while (!queue.empty()) {
      std::string dir = std::move(queue.front());
      queue.pop_front();
      {
        auto message = DocumentMsg(DocumentMsg::NodeRequest{dir});
        TARVO_AWAIT_OK(send_msg(writer, message));
      }
      TARVO_AWAIT_TRY(listed, await_doc(reader, changed, [](const DocumentMsg& m) {
        return m.get_if<DocumentMsg::Node>() || m.get_if<DocumentMsg::DocError>();
      }));
      auto* node = listed->get_if<DocumentMsg::Node>();
      if (!node) continue;
      std::vector<messages::Item> mine;
      if (auto items = local.node_items(dir, SIZE_MAX)) mine = std::move(*items);
      auto diff = mirror::compare(mine, node->items);
      for (const auto& name : diff.remove) {
        auto path = sync::under(dir, name);
        if (auto p = sync::path_in_mirror(root, path)) TARVO_CO_TRY(paired([&] { remove_quietly(*p); }));
        std::erase_if(not_transferred, [&](const auto& e) {
          return e.first == path || e.first.starts_with(path + "/");
        });
      }
      for (const auto& item : node->items) {
        auto path = sync::under(dir, item.name);
        auto at = sync::path_in_mirror(root, path);
        if (!at) continue;
        std::error_code ec;
        bool is_dir = fs::is_directory(fs::symlink_status(*at, ec));
        if (item.kind == messages::ItemKind::Directory) {
          // An empty one too: it is part of the Server's tree.
          if (!is_dir)
            TARVO_CO_TRY(paired([&] {
              if (auto made = sync::dir_in_mirror(root, path); !made)
                log::warn(kTarget, "jádro: {} nelze uložit: {:#}", path, made.error());
            }));
          continue;
        }
        if (is_dir) TARVO_CO_TRY(paired([&] { remove_quietly(*at); }));
        if (item.not_transferred) {
          not_transferred[path] = item.size;
        } else {
          not_transferred.erase(path);
        }
      }
      for (const auto& name : diff.expand) queue.push_back(sync::under(dir, name));
      std::vector<Wanted> wanted;
      for (const auto& name : diff.fetch) {
        auto it = std::find_if(node->items.begin(), node->items.end(),
                               [&](const auto& i) { return i.name == name; });
        wanted.emplace_back(sync::under(dir, name), it->hash);
      }
      TARVO_AWAIT_OK(download_all(writer, reader, changed, wanted, [&](std::size_t i, Download got) {
        if (auto* data = std::get_if<std::vector<std::uint8_t>>(&got)) {
          (void)while_paired(epoch, [&] {
            if (auto stored = sync::store_in_mirror(root, wanted[i].first, *data); !stored)
              log::warn(kTarget, "jádro: {} nelze uložit: {:#}", wanted[i].first, stored.error());
          });
        } else {
          changed = true;  // changed while listed: the next pass takes it again
        }
      }));
    }
    Result<void> saved;
    TARVO_CO_TRY(paired([&] { saved = sync::save_not_transferred(root, not_transferred); }));
    TARVO_CO_TRY(std::move(saved));
    local = TARVO_CO_TRY(sync::local_mirror(root, not_transferred));
  }
  {
    auto message = DocumentMsg(DocumentMsg::MirrorAck{local.root_hash()});
    TARVO_AWAIT_OK(send_msg(writer, message));
  }
  const Hash mine = local.root_hash();
  {
    auto guard = co_await mirror_lock_.lock();
    mirror_ = std::make_shared<mirror::Mirror>(std::move(local));
  }
  mirror_invalid_.store(false);
  if (changed) co_return success();  // the next pass follows the Server's newer root
  if (mine != servers) {
    // Something the Server listed could not be stored: not in sync, and
    // another pass would only fail the same way.
    log::warn(kTarget, "jádro: kopie zrcadla se neshoduje se Serverem ({} místo {})",
              frame::to_hex(mine).substr(0, 16), frame::to_hex(servers).substr(0, 16));
    co_return success();
  }
  AfterDownload done(shared_from_this(), mine);
  phase(static_cast<std::uint8_t>(PhaseByte::InSync));
  co_return success();
}

asio::awaitable<Result<std::uint32_t>> Kernel::write_result(Documents& docs, const std::string& path) {
  auto& reader = docs.reader;
  bool changed = false;
  TARVO_AWAIT_TRY(msg, await_doc(reader, changed, [](const DocumentMsg& m) {
    return m.get_if<DocumentMsg::DocWriteResult>() != nullptr;
  }));
  auto* r = msg->get_if<DocumentMsg::DocWriteResult>();
  emit(KernelEvent::TwoTextsWithByte{path, r->description, static_cast<std::uint8_t>(r->code)});
  co_return r->code;
}

asio::awaitable<Result<void>> Kernel::fetch(Documents& docs, const Command::Fetch& f) {
  auto& writer = docs.writer;
  auto& reader = docs.reader;
  const auto epoch = docs.epoch;
  Result<void> outcome;
  bool changed = false;
  std::optional<Download> got;
  const std::vector<Wanted> one{{f.path, f.hash}};
  outcome = co_await download_all(writer, reader, changed, one,
                                  [&](std::size_t, Download d) { got = std::move(d); });
  if (!got) {
    // the stream failed: `outcome` says why
  } else if (auto* data = std::get_if<std::vector<std::uint8_t>>(&*got)) {
    fs::path file;
    Result<void> written = Error("párování se změnilo");
    (void)while_paired(epoch, [&] {
      file = cached_path(f.path, f.hash);
      std::error_code ec;
      fs::create_directories(file.parent_path(), ec);
      written = storage::write_private(file, *data);
      if (written) (void)prune_cache(file, kCacheBudget);
    });
    if (written)
      emit(KernelEvent::Downloaded{
          f.hash, static_cast<std::uint32_t>(std::min<std::size_t>(data->size(), UINT32_MAX)), 1});
    else
      emit(KernelEvent::TwoTextsWithByte{f.path, written.error().full(),
                                         static_cast<std::uint8_t>(messages::ErrorCode::InternalError)});
  } else {
    auto& err = std::get<DocumentMsg::DocError>(*got);
    emit(KernelEvent::TwoTextsWithByte{f.path, err.description, static_cast<std::uint8_t>(err.code)});
  }
  if (outcome && changed) outcome = co_await run_sync(docs);
  co_return outcome;
}

asio::awaitable<Result<void>> Kernel::write_document(Documents& docs, const Command::WriteDocument& w) {
  auto& writer = docs.writer;
  const auto& root = docs.root;
  const auto epoch = docs.epoch;
  Result<void> outcome;
  DocumentMsg announce = DocumentMsg::DocWrite{w.path, w.original, w.content.size()};
  docs.session.doing_written = true;
  outcome = co_await send_msg(writer, announce);
  std::size_t pos = 0;
  // Each chunk is copied once, into the frame buffer reused for all of them.
  messages::InPlaceFrame frame(std::min(kChunk, w.content.size()));
  do {
    if (!outcome) break;
    std::size_t n = std::min(kChunk, w.content.size() - pos);
    if (n > 0) std::memcpy(frame.data().data(), w.content.data() + pos, n);
    auto bytes = frame.frame(messages::FrameParts::doc_write_chunk(n, pos + n == w.content.size()), n);
    outcome = co_await writer.send(bytes);
    pos += n;
  } while (pos < w.content.size());
  if (outcome) {
    auto code = co_await write_result(docs, w.path);
    if (!code) outcome = std::move(code).error();
    else if (*code == 0)
      (void)while_paired(epoch, [&] { (void)sync::store_in_mirror(root, w.path, w.content); });
  }
  co_return outcome;
}

asio::awaitable<Result<void>> Kernel::make_dir(Documents& docs, const Command::MakeDir& m) {
  auto& writer = docs.writer;
  Result<void> outcome;
  {
    auto message = DocumentMsg(DocumentMsg::DocMkdir{m.path});
    outcome = co_await send_msg(writer, message);
  }
  if (outcome) {
    auto code = co_await write_result(docs, m.path);
    if (!code) outcome = std::move(code).error();
  }
  co_return outcome;
}

asio::awaitable<Result<void>> Kernel::delete_document(Documents& docs, const Command::Delete& d) {
  auto& writer = docs.writer;
  Result<void> outcome;
  {
    auto message = DocumentMsg(DocumentMsg::DocDelete{d.path, d.hash});
    docs.session.doing_written = true;
    outcome = co_await send_msg(writer, message);
  }
  if (outcome) {
    auto code = co_await write_result(docs, d.path);
    if (!code) outcome = std::move(code).error();
  }
  co_return outcome;
}

}  // namespace kernel::client
