// The Client's local store: the pairing record and its text form, opening
// and migrating the directory, a partition per Server, saved connections
// and conversations' events. What the files mean is the Kernel's.
#include "kernel/src/client/storage.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/platform.hpp"
#include "kernel/src/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

namespace kernel::storage {

namespace fs = std::filesystem;
using messages::Event;

namespace {

constexpr std::string_view kTarget = "kernel::storage";
// One such file per conversation holds its events as frames back to back, with no header or index,
// so the count of events is known only by reading the frames or from `counts_`.
constexpr std::string_view kEventsFile = "events.frames";

// A view, not a copy: the text must outlive its use. A temporary such as `record.encode()` passed
// within one call lasts until that call returns.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

/// The whole file, or nothing when it does not exist.
Result<std::optional<std::string>> read_text(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  // A missing file, or a missing directory on the way to it, comes out as an empty optional.
  // `pairing` reads that as "unpaired" and `events` as "none stored yet", so it must stay distinct
  // from an error.
  if (ec && status.type() == fs::file_type::not_found) return std::optional<std::string>{};
  if (ec) return Error(ec.message());
  // On some systems a directory opens as a stream and only the read fails, so it is refused before
  // the open.
  if (status.type() == fs::file_type::directory) return Error(std::strerror(EISDIR));
  std::ifstream in(path, std::ios::binary);
  // Streams do not promise to set errno; EIO stands in, so that the error never carries the text
  // for "success".
  if (!in) return Error(std::strerror(errno ? errno : EIO));
  std::ostringstream out;
  // With an empty file this inserts nothing and sets the failbit of `out`, which is not consulted:
  // the result is an empty string, not an absent file.
  out << in.rdbuf();
  if (in.bad()) return Error(std::strerror(errno ? errno : EIO));
  return std::optional<std::string>(std::move(out).str());
}

// Guards each place where a fingerprint that came from outside is about to become a file or
// directory name.
Result<void> check_fingerprint(std::string_view fingerprint) {
  if (is_fingerprint(fingerprint)) return success();
  return Error::format("otisk Serveru {:?} nemá tvar otisku (64 malých šestnáctkových číslic)",
                       fingerprint);
}

/// The Service fingerprint is written as it is, so a line break in it would
/// add lines to the record: only the fingerprint form, or none, is kept.
Result<void> check_service_fingerprint(std::string_view fingerprint) {
  if (fingerprint.empty() || is_fingerprint(fingerprint)) return success();
  return Error::format("otisk Služby {:?} nemá tvar otisku (64 malých šestnáctkových číslic)", fingerprint);
}

// The key must be present, since `at` throws otherwise; `decode` asks `has` first.
Result<Bytes> hex_field(const std::map<std::string, std::string>& fields, const std::string& key) {
  auto bytes = frame::from_hex(fields.at(key));
  if (!bytes) return Error::format("{}: neplatný šestnáctkový zápis", key);
  return std::move(*bytes);
}

Result<std::string> utf8_hex_field(const std::map<std::string, std::string>& fields,
                                   const std::string& key) {
  Bytes bytes = TARVO_TRY(hex_field(fields, key));
  std::string text(bytes.begin(), bytes.end());
  if (!utf8::valid(text)) return Error::format("{}: neplatné UTF-8", key);
  return text;
}

Result<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error(ec.message());
  return success();
}

// A missing file is no error, and any other failure is dropped too: after the call the file may
// still be there.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void remove_all_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

/// A temporary file `write_private` leaves when the process ends between its
/// write and its rename: "<name>.<pid>-<n>.tmp".
bool is_leftover_of(std::string_view file, std::string_view name) {
  // With the name "pairing", "pairing.12-3.tmp" matches: 16 characters are more than 8, a dot
  // stands at index 7 and the ending fits. "pairing" itself fails the length test, which also
  // keeps the index after it within the text.
  return file.size() > name.size() + 1 && file.starts_with(name) && file[name.size()] == '.' &&
         file.ends_with(".tmp");
}

/// Removes the leftovers of interrupted record writes: they hold a secret
/// and would otherwise be read as one more saved connection.
void remove_leftovers(const fs::path& dir, const fs::path& connections) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_leftover_of(it->path().filename().string(), "pairing")) remove_quietly(it->path());
  }
  // On a first start this directory does not exist yet; the constructor then sets `ec` and the
  // loop body never runs.
  for (fs::directory_iterator it(connections, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    // A saved connection's own name is exactly 64 characters, so the length test keeps it from
    // being removed; only a longer name that begins with a fingerprint goes on to the leftover
    // test.
    if (name.size() > 64 && is_fingerprint(std::string_view(name).substr(0, 64)) &&
        is_leftover_of(name, std::string_view(name).substr(0, 64)))
      remove_quietly(it->path());
  }
}

}  // namespace

// The ranges are spelled out so that no locale plays a part. Neither a dot nor a path separator
// can pass, which is why callers join the text to a directory as it is.
bool is_fingerprint(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ---- Pairing record ----------------------------------------------------------

std::string PairingRecord::encode() const {
  // Nothing is checked here: the two fingerprints go out raw, so whoever writes the result must
  // have checked their form.
  std::string out;
  out += "server_fingerprint=" + server_fingerprint + "\n";
  // Hex keeps a line break in the name from starting a new field: "a", a line break and "b" become
  // 610a62.
  out += "server_name=" + frame::to_hex(as_bytes(server_name)) + "\n";
  out += "address=" + frame::to_hex(as_bytes(address)) + "\n";
  out += "service_fingerprint=" + service_fingerprint + "\n";
  out += "secret=" + frame::to_hex(secret) + "\n";
  if (token) out += "token=" + frame::to_hex(*token) + "\n";
  return out;
}

Result<PairingRecord> PairingRecord::decode(std::string_view text) {
  std::map<std::string, std::string> fields;
  std::size_t pos = 0;
  // Equality is allowed so that the text after the last line break is still taken as a line. For
  // "a=1" and a line break the size is 4: the second round starts at 4, sees an empty line and
  // leaves through `last`.
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    bool last = end == std::string_view::npos;
    auto line = text.substr(pos, last ? std::string_view::npos : end - pos);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    // Only the first "=" splits the line, so a value may contain more of them.
    if (auto eq = line.find('='); eq != std::string_view::npos)
      fields[std::string(utf8::trim(line.substr(0, eq)))] = std::string(utf8::trim(line.substr(eq + 1)));
    if (last) break;
    pos = end + 1;
  }

  PairingRecord r;
  auto has = [&](const char* key) { return fields.count(key) != 0; };
  if (!has("server_fingerprint")) return Error("chybí otisk_serveru");
  r.server_fingerprint = fields["server_fingerprint"];
  if (has("server_name")) {
    auto name = utf8_hex_field(fields, "server_name");
    if (name) r.server_name = std::move(*name);
  }
  if (!has("address")) return Error::format("chybí {}", "address");
  r.address = TARVO_TRY(utf8_hex_field(fields, "address"));
  if (has("service_fingerprint")) r.service_fingerprint = fields["service_fingerprint"];
  if (has("secret")) r.secret = TARVO_TRY(hex_field(fields, "secret"));
  if (has("token")) r.token = TARVO_TRY(hex_field(fields, "token"));
  TARVO_TRY(check_fingerprint(r.server_fingerprint));
  return r;
}

// Copies without checking; the form of the fingerprints is tested when `save_pairing` or
// `park_connection` stores the record.
PairingRecord PairingRecord::from_code(const messages::PairingCode& code) {
  PairingRecord r;
  r.server_fingerprint = code.server_fingerprint;
  r.server_name = code.server_name;
  r.address = code.address;
  r.service_fingerprint = code.service_fingerprint;
  r.secret = code.secret;
  r.token = code.token;
  return r;
}

Result<void> write_private(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return platform::replace_owner_only(path, bytes).context(fmt::format("zápis {}", path.string()));
}

// ---- Opening and partitions --------------------------------------------------

Storage::Storage(fs::path dir, std::optional<std::string> fingerprint)
    : dir_(std::move(dir)), current_(std::make_unique<Current>()), counts_(std::make_unique<Counts>()) {
  // No lock is needed while the object is still under construction. The locks live behind unique
  // pointers because a mutex cannot be moved, and `Storage` must be.
  current_->fingerprint = std::move(fingerprint);
}

// A missing pairing record opens the "no-pairing" partition, while one that cannot be read or
// decoded fails the whole opening.
Result<Storage> Storage::open(const fs::path& dir) {
  TARVO_TRY(create_dirs(dir).context(fmt::format("vytvoření úložiště {}", dir.string())));
  Storage s(dir, std::nullopt);
  remove_leftovers(dir, s.connections_dir());
  auto record = TARVO_TRY(s.pairing());
  {
    std::unique_lock lock(s.current_->lock);
    // Set directly, not through `switch_partition`: that would create "mirror" and "conversations"
    // at once, and `migrate` would take them for copies in use and delete the old directories. For
    // the same reason the directories are created only after `migrate`.
    if (record) s.current_->fingerprint = record->server_fingerprint;
  }
  TARVO_TRY(s.migrate());
  TARVO_TRY(create_dirs(s.mirror()));
  TARVO_TRY(create_dirs(s.conversations_dir()));
  return s;
}

// Moves each old directory into the current partition under its new name, so the fingerprint must
// be set before. With a pairing to F, "konverzace" becomes "servers/F/conversations".
Result<void> Storage::migrate() const {
  static constexpr std::pair<std::string_view, std::string_view> kMoves[] = {
      {"zrcadlo", "mirror"}, {"konverzace", "conversations"}, {"na_vyzadani", "on_demand"}};
  const fs::path part = partition();
  for (auto [old_name, new_name] : kMoves) {
    const fs::path from = dir_ / old_name;
    std::error_code ec;
    // The link itself is examined, not its target: a symbolic link under an old name is left
    // alone.
    if (!fs::is_directory(fs::symlink_status(from, ec))) continue;
    const fs::path to = part / new_name;
    bool exists = fs::exists(fs::status(to, ec)) && !ec;
    if (exists) {
      // Never merged: the new layout's copy is the one in use.
      remove_all_quietly(from);
      continue;
    }
    // A rename does not create the parent directory of its target.
    TARVO_TRY(create_dirs(part));
    fs::rename(from, to, ec);
    // The old directory may hold the only copy of its conversations: keep it
    // and try again at the next opening.
    if (ec)
      log::warn(kTarget, "úložiště: přesun {} do {} selhal, zkusím to příště: {}", from.string(),
                to.string(), ec.message());
  }
  return success();
}

// Paths inside the partition are derived from here at each call, so after a switch the same
// conversation id names a different file. A path computed earlier still points into the former
// partition.
fs::path Storage::partition() const {
  std::shared_lock lock(current_->lock);
  return dir_ / "servers" /
         (current_->fingerprint ? *current_->fingerprint : std::string(kNoPairing));
}

Result<void> Storage::switch_partition(std::optional<std::string> fingerprint) {
  if (fingerprint) TARVO_TRY(check_fingerprint(*fingerprint));
  {
    // The lock must be released before `mirror()` below, which reaches `partition()` and takes the
    // same lock; holding it across that call would block the thread on itself.
    std::unique_lock lock(current_->lock);
    current_->fingerprint = std::move(fingerprint);
  }
  TARVO_TRY(create_dirs(mirror()));
  return create_dirs(conversations_dir());
}

fs::path Storage::conversation_dir(const ConversationId& id) const {
  return conversations_dir() / frame::to_hex(id);
}

// ---- Pairing and saved connections -------------------------------------------

Result<std::optional<PairingRecord>> Storage::pairing() const {
  auto text = read_text(pairing_path());
  if (!text) return std::move(text).error().context("čtení záznamu o Párování");
  if (!*text) return std::optional<PairingRecord>{};
  return std::optional<PairingRecord>(TARVO_TRY(PairingRecord::decode(**text)));
}

// Repeats the checks `save_pairing` makes, because `connection_list` and outside callers come here
// directly.
Result<void> Storage::park_connection(const PairingRecord& record) const {
  TARVO_TRY(check_fingerprint(record.server_fingerprint));
  TARVO_TRY(check_service_fingerprint(record.service_fingerprint));
  TARVO_TRY(create_dirs(connections_dir()).context("adresář uložených spojení"));
  return write_private(connections_dir() / record.server_fingerprint, as_bytes(record.encode()));
}

// The saved connection is written before the pairing record. If the second write fails, the former
// pairing still stands and the new Server is already among the saved connections.
Result<void> Storage::save_pairing(const PairingRecord& record) {
  TARVO_TRY(check_fingerprint(record.server_fingerprint));
  TARVO_TRY(check_service_fingerprint(record.service_fingerprint));
  TARVO_TRY(park_connection(record));
  TARVO_TRY(write_private(pairing_path(), as_bytes(record.encode())));
  return switch_partition(record.server_fingerprint);
}

Result<std::vector<PairingRecord>> Storage::connection_list() const {
  // A pairing record that cannot be read does not stop the listing; it only means there is nothing
  // to park.
  if (auto current = pairing(); current && *current) {
    std::error_code ec;
    auto status = fs::symlink_status(connections_dir() / (*current)->server_fingerprint, ec);
    // Whatever already has that name is left as it is. Parking is an extra here, so its failure is
    // ignored.
    if (ec || !fs::exists(status)) (void)park_connection(**current);
  }
  std::vector<PairingRecord> out;
  std::error_code ec;
  fs::directory_iterator it(connections_dir(), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Error(ec.message()).context("čtení uložených spojení");
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Saved connections are named by their fingerprint; anything else is not one.
    if (!is_fingerprint(it->path().filename().string())) continue;
    auto text = read_text(it->path());
    // One unreadable or undecodable file is left out rather than hiding the other connections.
    if (!text || !*text) continue;
    auto record = PairingRecord::decode(**text);
    if (record) out.push_back(std::move(*record));
  }
  // A failed increment turns the iterator into the end iterator, so the loop can finish early;
  // this test makes that an error instead of a shorter list.
  if (ec) return Error(ec.message()).context("čtení uložených spojení");
  // std::string compares as unsigned bytes: a prefix sorts first.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.server_name < b.server_name; });
  return out;
}

Result<PairingRecord> Storage::activate_connection(std::string_view fingerprint) {
  TARVO_TRY(check_fingerprint(fingerprint));
  auto missing = [&] { return fmt::format("uložené spojení {} neexistuje", fingerprint); };
  auto text = read_text(connections_dir() / std::string(fingerprint));
  if (!text) return std::move(text).error().context(missing());
  // `read_text` does not count a missing file as an error, so it is made one here.
  if (!*text) return Error(std::strerror(ENOENT)).context(missing());
  PairingRecord record = TARVO_TRY(PairingRecord::decode(**text));
  TARVO_TRY(write_private(pairing_path(), as_bytes(record.encode())));
  // The partition follows the fingerprint inside the record, the same one `open` will read from
  // the pairing file next time.
  TARVO_TRY(switch_partition(record.server_fingerprint));
  return record;
}

Result<void> Storage::leave_pairing() {
  remove_quietly(pairing_path());
  return switch_partition(std::nullopt);
}

// The order matters: the record is read before its file goes, and the partition is removed while
// the current fingerprint still names it. Called while unpaired, this empties "no-pairing", which
// the switch then creates afresh.
Result<void> Storage::forget_pairing() {
  if (auto record = pairing(); record && *record)
    remove_quietly(connections_dir() / (*record)->server_fingerprint);
  remove_quietly(pairing_path());
  remove_all_quietly(partition());
  return switch_partition(std::nullopt);
}

Result<void> Storage::drop_token() {
  auto record = TARVO_TRY(pairing());
  if (!record || !record->token) return success();
  record->token.reset();
  // Saving rewrites both the saved connection and the pairing record; otherwise activating the
  // connection later would bring the token back.
  return save_pairing(*record);
}

// ---- Conversations -----------------------------------------------------------

Result<std::vector<ConversationId>> Storage::known_conversations() const {
  std::vector<ConversationId> out;
  std::error_code ec;
  fs::directory_iterator it(conversations_dir(), ec);
  // Unlike in `connection_list`, a missing directory is an error: `open` and `switch_partition`
  // have created it.
  if (ec) return Error(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    bool dir = it->is_directory(ec);
    if (ec) return Error(ec.message());
    if (!dir) continue;
    auto name = utf8::lossy(it->path().filename().string());
    auto bytes = frame::from_hex(name);
    // Only names that decode to 16 bytes, that is 32 hex digits, are conversations; other
    // directories are passed over.
    if (!bytes || bytes->size() != 16) continue;
    ConversationId id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    out.push_back(id);
  }
  if (ec) return Error(ec.message());
  return out;
}

Result<void> Storage::create_conversation(const ConversationId& id) const {
  return create_dirs(conversation_dir(id));
}

Result<std::vector<Event>> Storage::events(const ConversationId& id) const {
  const fs::path path = conversation_dir(id) / kEventsFile;
  auto text = read_text(path);
  if (!text) return std::move(text).error().context(fmt::format("čtení {}", path.string()));
  std::vector<Event> out;
  if (!*text) return out;
  auto bytes = as_bytes(**text);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // No result means that the remaining bytes do not make a whole frame, which ends the loop and
    // leads to the cut below. A frame reported as bad fails the read instead, and the file is left
    // untouched.
    auto next = frame::read_frame_limited(bytes.subspan(pos), frame::kBodyLimit);
    if (!next) break;
    if (!next->ok()) return std::move(*next).error();
    const auto& f = next->value();
    if (f.kind != 3)
      return Error::format("{} obsahuje zprávu typu {}", path.string(), f.kind);
    auto msg = TARVO_TRY(messages::Conversational::from_body(f.kind, f.body));
    auto* event = msg.get_if<Event>();
    if (!event) return Error::format("{} obsahuje {:?}", path.string(), msg);
    out.push_back(std::move(*event));
    // Keeps `pos` just past the last whole frame. With frames of 40 and 50 bytes and 7 stray
    // bytes, the loop ends at 90, the warning names 7 B and the file is cut to 90.
    pos += f.used;
  }
  if (pos < bytes.size()) {
    log::warn(kTarget, "úložiště: {} končí neúplným rámcem ({} B), zahazuji ho", path.string(),
              bytes.size() - pos);
    // The next append must follow a whole frame; a file that cannot be cut
    // would only get worse, so reading it fails instead.
    std::error_code ec;
    fs::resize_file(path, pos, ec);
    if (ec) return Error(ec.message()).context(fmt::format("zkrácení {}", path.string()));
  }
  return out;
}

// The key is the full path, partition included, so the same conversation id under two Servers has
// two separate counts.
std::optional<std::uint64_t> Storage::known_count(const fs::path& file, std::uint64_t size) const {
  std::lock_guard lock(counts_->lock);
  auto it = counts_->files.find(file);
  if (it == counts_->files.end() || it->second.size != size) return std::nullopt;
  return it->second.count;
}

void Storage::remember_count(const fs::path& file, std::uint64_t count, std::uint64_t size) const {
  std::lock_guard lock(counts_->lock);
  counts_->files[file] = Counts::Known{count, size};
}

Result<std::uint64_t> Storage::count_events(const ConversationId& id, const fs::path& file) const {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  // Comes before the remembered count, so an entry left from a removed partition is not used for a
  // file that is gone.
  if (ec == std::errc::no_such_file_or_directory) return std::uint64_t{0};
  if (!ec) {
    if (auto known = known_count(file, size)) return *known;
  }
  // Read whole (which also cuts a torn last frame back), then remembered.
  const std::uint64_t count = TARVO_TRY(events(id)).size();
  // Asked again because `events` may have shortened the file; the earlier size would never match
  // and each call would read the whole file.
  size = fs::file_size(file, ec);
  if (!ec) remember_count(file, count, size);
  return count;
}

Result<std::uint64_t> Storage::cursor(const ConversationId& id) const {
  return count_events(id, conversation_dir(id) / kEventsFile);
}

Result<bool> Storage::append_event(const ConversationId& id, const Event& event) const {
  const fs::path dir = conversation_dir(id);
  const fs::path path = dir / kEventsFile;
  const std::uint64_t count = TARVO_TRY(count_events(id, path));
  // Numbers start at 1 and have no gaps. With 4 events stored only 5 is taken; a repeated 4 or an
  // early 6 returns false.
  if (event.seq != count + 1) return false;
  // Encoded before anything on disk is touched, so an event that cannot be encoded leaves no
  // directory behind.
  auto bytes = TARVO_TRY(messages::Conversational(event).to_frame());
  TARVO_TRY(create_dirs(dir));
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) size = 0;
  auto appended = platform::append_durably(path, bytes, fmt::format("otevření {}", path.string()));
  if (!appended) {
    std::lock_guard lock(counts_->lock);
    // A failed append may have written part of the frame. Without a remembered count the next call
    // reads the file again and cuts such a tail off.
    counts_->files.erase(path);
    return std::move(appended).error();
  }
  // The size is computed, not asked for: 90 bytes and a frame of 40 give 130. If the file turns
  // out to have another length, the next `count_events` reads it anew.
  remember_count(path, count + 1, size + bytes.size());
  return true;
}

}  // namespace kernel::storage
