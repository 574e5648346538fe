// The Server core: the one object that serves the paired Client's channel and
// its streams, and that start-up, the control interface and the shutdown
// reach into.
//
// Start-up builds one `Server` with `Server::create` and shares it by
// reference counting with every task of the run. Its mutable parts each sit
// behind their own asynchronous lock (`Locked`); where locks nest, `store`
// comes first, and `agent` and `store` are never held together. A frame for
// the Client's Control stream is never written under one of these locks: it
// goes into that stream's unbounded queue (`ControlSender`), which never waits.
#pragma once

#include "kernel/src/channel.hpp"
#include "kernel/src/error.hpp"
#include "kernel/src/identity.hpp"
#include "kernel/src/messages/messages.hpp"
#include "kernel/src/runtime.hpp"
#include "kernel/src/stream.hpp"
#include "server/src/agent.hpp"
#include "server/src/attachments.hpp"
#include "server/src/documents.hpp"
#include "server/src/session/control_queue.hpp"
#include "server/src/settings.hpp"
#include "server/src/store.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server::service {
class Link;
}

namespace server::session {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using kernel::Result;
using kernel::messages::ConversationId;
using kernel::messages::Event;

/// The protocol major version this Server speaks.
inline constexpr std::uint32_t kVersionMajor = 1;
/// Entries the event broadcast retains.
inline constexpr std::size_t kEventRoom = 4096;
/// Entries the control-frame broadcast retains.
inline constexpr std::size_t kControlFrameRoom = 64;
/// The name a newly paired Client gets.
inline constexpr std::string_view kNewClientName = "telefon";
/// The agent models and effort levels a `Prompt` may name.
inline constexpr std::array<std::string_view, 4> kModels{"opus", "sonnet", "haiku", "fable"};
inline constexpr std::array<std::string_view, 5> kEfforts{"low", "medium", "high", "xhigh", "max"};
/// Below this many free bytes on the state directory's volume prompts are refused.
inline constexpr std::uint64_t kMinFreeSpace = 268435456;
/// Demo mode: the pause after `PromptAccepted`, and after each paragraph.
inline constexpr std::chrono::milliseconds kDemoPause{2500};
inline constexpr std::chrono::milliseconds kDemoParagraphPause{220};
/// The note written into every conversation after the host was restarted.
inline constexpr std::string_view kRestartNote = "Agent spadl; Server ho spustil znovu.";
/// A replay is built in batches of at most this many frames or bytes per
/// store-lock hold, so a long history neither holds the lock nor sits in
/// memory whole.
inline constexpr std::size_t kReplayBatchFrames = 256;
inline constexpr std::size_t kReplayBatchBytes = 1 << 20;
/// Unpaired connections at once; the oldest gives way, so idle strangers cannot lock the phone out.
inline constexpr std::size_t kMaxStrangers = 8;
/// Connections of one paired Client at once; the oldest gives way, as each may buffer stream data.
inline constexpr std::size_t kMaxClientConnections = 4;

/// A value behind an asynchronous mutex. The value is only reachable through
/// the guard `lock` hands out, so it cannot be touched without the lock.
template <typename T>
class Locked {
 public:
  /// Proof of the hold; releases the lock when dropped. Move-only.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    /// Releases the lock early; the guard must not be used afterwards.
    void unlock() {
      guard_.unlock();
      value_ = nullptr;
    }

   private:
    friend class Locked;
    Guard(kernel::runtime::MutexGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    kernel::runtime::MutexGuard guard_;
    T* value_;
  };

  explicit Locked(T value) : value_(std::make_unique<T>(std::move(value))) {}
  explicit Locked(std::unique_ptr<T> value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  /// Waits for the lock (FIFO behind earlier waiters).
  asio::awaitable<Guard> lock() {
    auto guard = co_await mutex_.lock();
    co_return Guard(std::move(guard), value_.get());
  }

 private:
  kernel::runtime::Mutex mutex_;
  std::unique_ptr<T> value_;
};

// ---------------------------------------------------------------------------
// Records.

/// The Client being served; at most one at a time.
struct Session {
  std::string fingerprint;  ///< the Client's certificate fingerprint, 64 hex digits
  std::string name;         ///< its stored name, or "telefon"
  kernel::messages::LinkKind link_kind = kernel::messages::LinkKind::Direct;
  ControlSender frames;  ///< into the Control stream queue of the stream that set it
  std::uint64_t since_unix = 0;
  /// The serial of the channel whose Control stream set it: only the end of
  /// that channel clears it, so a stale channel of a reconnected phone does not.
  std::uint64_t channel = 0;

  /// "Session { name: \"telefon\", fingerprint: \"<16 hex>\", link_kind: Direct }".
  std::string debug() const;
};

/// The pairing code in force, saved by the control interface's `pair`.
struct PairingOffer {
  Bytes token;        ///< the 32-byte pairing token of the code
  std::string code;   ///< the code's text form
  std::uint64_t expires_unix = 0;  ///< valid while the current time is below it

  /// "PairingOffer { expires_unix: N }": token and code are secrets and never shown.
  std::string debug() const;
};

/// The agent model and effort the latest `Prompt` chose; both empty at start.
struct AgentOptions {
  std::string model;
  std::string effort;
  bool operator==(const AgentOptions&) const = default;
};

/// The Server's state as the control interface's `status` shows it: each
/// part read under its own lock, in the lock order, then copied out.
struct Status {
  std::chrono::steady_clock::duration uptime{};
  kernel::messages::AgentState agent_state = kernel::messages::AgentState::Idle;
  std::optional<std::string> unavailable_reason;  ///< the host's, when set
  /// The Client being served, without its Control queue.
  struct Client {
    std::string name;
    std::string fingerprint;
    kernel::messages::LinkKind link_kind = kernel::messages::LinkKind::Direct;
    std::uint64_t since_unix = 0;
  };
  std::optional<Client> session;
  /// Since when the Service link is logged in; none without a Service
  /// configured or while it is not.
  std::optional<std::uint64_t> service_since_unix;
  std::size_t conversations = 0;
  kernel::messages::Hash mirror_hash{};  ///< the working directory's root hash
  std::optional<std::uint64_t> free_space;  ///< on the state directory's volume
};

/// One entry of the event broadcast: the conversation and its event, shared
/// between every subscriber and every retained slot.
using EventEntry = std::pair<ConversationId, std::shared_ptr<const Event>>;

/// The free bytes on the volume holding a path, or nothing when unknown.
using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

/// What `Server::create` may be given besides its parts (tests replace these).
struct Options {
  FreeSpace free_space;  ///< null: `server::session::free_space`
};

/// The state of one Conversation stream, owned by its task.
struct StreamState {
  std::optional<ConversationId> attached;  ///< none until the first Attach or NewConversation
  /// The highest sequence number of the attached conversation delivered so far.
  std::uint64_t cursor = 0;
  /// A digest of the Client's fingerprint, naming the sender of its prompts.
  std::uint64_t sender = 0;
};

/// One batch of a replay, built under one hold of the store lock: the
/// stored frames as the event file holds them, back to back for one write.
/// Movable only: `frames` points into `bytes`.
struct Replay {
  Replay() = default;
  Replay(Replay&&) noexcept = default;
  Replay& operator=(Replay&&) noexcept = default;
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  Bytes bytes;                    ///< every frame of the batch, in order
  /// Event frames inside `bytes`; the last batch ends with `Attached`.
  std::vector<std::span<const std::uint8_t>> frames;
  ConversationId conversation{};  ///< the conversation chosen
  std::uint64_t last_seq = 0;     ///< the highest sequence number the frames cover
  bool finished = false;          ///< this is the last batch
};

/// What a stream task knows of its channel.
struct Peer {
  std::string fingerprint;   ///< the Client's certificate fingerprint
  std::uint64_t channel = 0; ///< the serial of its channel task
};

// ---------------------------------------------------------------------------
// The Server core.

class Server : public std::enable_shared_from_this<Server> {
 public:
  /// Builds the Server: the paired fingerprints from the store's Clients
  /// (pairing closed), the agent host started (a failed start becomes its
  /// unavailability reason), both broadcasts, the locks; then starts the agent
  /// loop task on `executor`. Cannot fail.
  static std::shared_ptr<Server> create(asio::any_io_executor executor,
                                        std::shared_ptr<const settings::Settings> settings,
                                        store::Store store, documents::Scanner scanner,
                                        kernel::identity::Persistent identity,
                                        Options options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Fields, by the names every part of the session uses.
  asio::any_io_executor executor;
  std::shared_ptr<const settings::Settings> settings;  ///< read-only, no lock
  Locked<store::Store> store;
  kernel::channel::Pairings pairings;  ///< shared with the listener's certificate check
  documents::Scanner scanner;
  kernel::identity::Persistent identity;  ///< read-only
  Locked<agent::Agent> agent;
  Locked<std::optional<Session>> session;
  Locked<std::optional<PairingOffer>> pairing_offer;
  kernel::runtime::BroadcastSender<EventEntry> events;
  kernel::runtime::BroadcastSender<Bytes> control_frames;
  Locked<AgentOptions> agent_options;
  std::chrono::steady_clock::time_point started;
  std::atomic<bool> client_foreground{false};
  /// Set by `farewell`: the agent loop restarts no host once it is.
  std::atomic<bool> stopping{false};
  FreeSpace free_space_of;

  /// Hands the Server core the Service link that carries its push
  /// notifications. Only watched: whoever started the link owns and stops it.
  void set_service_link(std::weak_ptr<service::Link> link);
  /// The Service link, while one is set and its owner holds it.
  std::shared_ptr<service::Link> service_link() const;

 private:
  mutable std::mutex service_link_mutex_;
  std::weak_ptr<service::Link> service_link_;  ///< under `service_link_mutex_`

 public:

  /// Time since construction.
  std::chrono::steady_clock::duration uptime() const;
  /// 32 bytes from the cryptographic random source: a new pairing token.
  static Bytes new_token();

  /// Unavailable (host not running or a reason set), else WaitingForApproval
  /// (an open approval anywhere), Working (a prompt processed), Idle. Takes
  /// the agent lock, then the store lock, never both.
  asio::awaitable<kernel::messages::AgentState> agent_state();
  /// A copy of the host's unavailability reason.
  asio::awaitable<std::optional<std::string>> agent_unavailable_reason();
  /// The state `status` shows. Takes the Session lock, the agent and store
  /// locks as `agent_state` does, then the store lock with the mirror inside it.
  asio::awaitable<Status> status();
  /// A copy of the authorized Clients (under the store lock).
  asio::awaitable<std::vector<store::AuthorizedClient>> clients();
  /// Withdraws the pairing offer, closes pairing and every connection of a
  /// Client not paired. False when no offer was in force.
  asio::awaitable<bool> cancel_pairing();
  /// Replaces the pairing offer, then opens pairing until it is withdrawn,
  /// used or expires.
  asio::awaitable<void> save_offer(PairingOffer offer);
  /// Removes an authorized Client: false when none had the fingerprint. A
  /// removed Client also leaves the paired fingerprints, loses its Session and
  /// has its open connections closed, so it is not served any further.
  asio::awaitable<Result<bool>> revoke_client(std::string fingerprint);
  /// The shutdown farewell: `Shutdown` with `reason` to the current Client,
  /// then `shutdown` to the agent host. From now on no host is restarted.
  asio::awaitable<void> farewell(std::string reason);
  /// `Error` to the current Client's Control stream; nothing comes back.
  asio::awaitable<void> send_error(kernel::messages::ErrorCode code, std::string description);
  /// Returns once the current Client's Control stream has room for more
  /// (`ControlSender::wait_room`); at once without a Session.
  asio::awaitable<void> session_room();
  /// False while a channel other than the peer's holds the Session: one
  /// Client at a time is served, also past its Control stream.
  asio::awaitable<bool> serves(const Peer& peer);

  /// Serves one accepted channel until it ends (the body of a channel task).
  static asio::awaitable<void> serve_channel(std::shared_ptr<Server> server,
                                             kernel::channel::Channel channel);
  /// Serves one stream of a channel to its end.
  static asio::awaitable<Result<void>> serve_stream(std::shared_ptr<Server> server,
                                                    kernel::messages::StreamKind kind,
                                                    kernel::stream::Writer writer,
                                                    kernel::stream::Reader reader, Peer peer);
  /// Sets up one Control stream (queue, writer, forwarder) and runs its loop.
  static asio::awaitable<Result<void>> control_stream(std::shared_ptr<Server> server,
                                                      kernel::stream::Writer writer,
                                                      kernel::stream::Reader reader, Peer peer);
  /// The Control stream's protocol loop; answers go through `frames`.
  asio::awaitable<Result<void>> control_loop(const Peer& peer, ControlSender frames,
                                             kernel::stream::Reader& reader);
  /// Handles one `Hello`: the answer to send, or an error that ends the loop.
  asio::awaitable<Result<kernel::messages::Control>> receive_hello(
      const Peer& peer, const ControlSender& frames, std::uint32_t version_major,
      const std::optional<Bytes>& pairing_token);
  /// Handles one Control request other than `Hello`: the answer, if any.
  asio::awaitable<Result<std::optional<kernel::messages::Control>>> control_request(
      const Peer& peer, const kernel::messages::Control& request);
  /// Serves one Preview stream through the tunnel to a local port.
  static asio::awaitable<Result<void>> preview_stream(std::shared_ptr<Server> server,
                                                      kernel::stream::Writer writer,
                                                      kernel::stream::Reader reader);

  // ---- Conversation streams ----

  /// Serves one Conversation stream until it ends: replays and forwards the
  /// attached conversation's events and handles the Client's messages.
  /// It ends once another channel holds the Session.
  static asio::awaitable<Result<void>> conversation_stream(std::shared_ptr<Server> server,
                                                           kernel::stream::Writer writer,
                                                           kernel::stream::Reader reader, Peer peer);
  /// One batch of the events after `after_seq`: the conversation named (when
  /// the store holds it; else the last one, made when there is none), or with
  /// `exact` only the one named ("Konverzace zmizela" otherwise). The last
  /// batch ends with `Attached`, caught up when `asked` is below the last number.
  /// `recycled` is a buffer of an earlier batch to build this one in.
  asio::awaitable<Result<Replay>> attach(std::uint64_t after_seq,
                                         std::optional<ConversationId> conversation,
                                         std::uint64_t asked, bool exact = false,
                                         Bytes recycled = {});
  /// Writes the whole replay after `after_seq` batch by batch, each after the
  /// store lock is released; the stream is then attached with its cursor at
  /// the conversation's last event.
  asio::awaitable<Result<void>> replay(kernel::stream::Writer& writer, StreamState& state,
                                       std::uint64_t after_seq,
                                       std::optional<ConversationId> conversation);
  /// Handles one Client message of a Conversation stream, writing what it
  /// answers; an error ends the stream.
  asio::awaitable<Result<void>> process(kernel::messages::Conversational message,
                                        StreamState& state, attachments::Collector& collector,
                                        kernel::stream::Writer& writer);
  /// For a prompt or a decision the attached conversation already took (a
  /// Client sends again what a dead channel left unanswered): writes its
  /// earlier answer again when this stream has passed it, and tells that it
  /// is not to be taken again. `request_id` 0 never repeats; `content` is a
  /// prompt's image digest (`attachments::Draft::content`).
  asio::awaitable<Result<bool>> answer_repeat(StreamState& state, kernel::stream::Writer& writer,
                                              const kernel::messages::Conversational& message,
                                              std::uint64_t content = 0);
  /// A finished prompt from this stream: its earlier answer when it repeats
  /// one, else prompt intake.
  asio::awaitable<Result<void>> take_prompt(StreamState& state, kernel::stream::Writer& writer,
                                            attachments::Draft draft);
  /// Records an approval decision as `ApprovalResolved` (open or not), then
  /// passes it to the agent host.
  asio::awaitable<Result<void>> resolve_approval(ConversationId id, std::uint32_t approval_id,
                                                 bool allow, bool remember);

  // ---- Prompts and the queue ----

  /// A finished prompt for a conversation: answered from the guide in demo
  /// mode; refused (error 10 or 13 to the Client, success here) when the
  /// agent is unavailable or the disk nearly full, or (error 13) when its
  /// events cannot be stored; else queued and started when the conversation
  /// is idle.
  asio::awaitable<Result<void>> receive_prompt(ConversationId id, attachments::Draft prompt);
  /// Deletes the images of a prompt that is not taken.
  asio::awaitable<void> drop_images(std::vector<std::string> paths);
  /// Error 10 to the Client: the host's reason, or "Agent není k dispozici".
  asio::awaitable<void> refuse_unavailable();
  /// Error 13 to the Client (and a warning): a prompt or its answer could not be stored.
  asio::awaitable<void> refuse_unstored(const kernel::Error& why);
  /// The demo-mode answer: PromptAccepted, a pause, the paragraphs, TurnFinished.
  asio::awaitable<Result<void>> reply_from_guide(ConversationId id, attachments::Draft prompt);
  /// Starts the oldest waiting prompt of an idle conversation while the host
  /// is available; a prompt that would go to a dead host keeps waiting. A
  /// prompt whose PromptAccepted cannot be stored leaves the queue with error
  /// 13 to the Client, and the next one is tried.
  asio::awaitable<Result<void>> advance_queue(ConversationId id);

  // ---- Events ----

  /// Appends an event the conversation model has just made (the caller holds
  /// the store lock it was made under, and keeps it while the append runs on
  /// the pool for blocking work) and broadcasts what the store kept, still
  /// under that lock, so one conversation's events stay in order.
  asio::awaitable<Result<void>> store_and_emit(store::Store& store, const ConversationId& id,
                                               const Event& event);
  /// Numbers, stores and broadcasts a new event, then decides on a push
  /// notification and publishes a state report. The caller holds no lock.
  /// A PromptAccepted is stored with its `sender`.
  asio::awaitable<Result<Event>> write_and_emit(ConversationId id, kernel::messages::EventKind kind,
                                                std::uint64_t sender = 0);
  /// The push decision for an event kind (approval requests and finished turns).
  asio::awaitable<void> maybe_notify(kernel::messages::EventKind kind);
  /// Builds one `ServerState` and publishes it on `control_frames`.
  asio::awaitable<void> report_state();

  // ---- The agent loop ----

  /// The agent loop task: turns host messages into events (started by `create`).
  static asio::awaitable<void> agent_loop(std::shared_ptr<Server> server,
                                          agent::EventReceiver events);
  /// Handles one host message.
  asio::awaitable<Result<void>> agent_message(agent::FromAgent message);
  /// Ends every running turn with `AgentError` 11 and the reason; goes on
  /// past a failure and returns the first.
  asio::awaitable<Result<void>> end_running_turns(std::string reason);
  /// A `SystemNote` with `text` in every conversation.
  asio::awaitable<Result<void>> note_to_all(std::string text);
  /// Ends a conversation's turn, starts its next prompt, publishes a state report.
  asio::awaitable<Result<void>> finish_turn(ConversationId id);

 private:
  Server(asio::any_io_executor executor, std::shared_ptr<const settings::Settings> settings,
         store::Store store, kernel::channel::Pairings pairings, documents::Scanner scanner,
         kernel::identity::Persistent identity, std::unique_ptr<agent::Agent> agent,
         Options options);

  /// Withdraws the offer (with `offer`, only while that offer is in force),
  /// closes pairing and the strangers' connections; `why` is the log's reason.
  /// Whether an offer was withdrawn: with `offer`, false means that another
  /// was in force and nothing was done.
  asio::awaitable<bool> close_pairing(std::optional<std::uint64_t> offer, std::string_view why);
  /// Closes pairing once the offer numbered `offer` expires, unless another
  /// is in force by then.
  static asio::awaitable<void> expire_offer(std::weak_ptr<Server> server, std::uint64_t offer,
                                            std::uint64_t expires_unix);

  /// Open connections by Client fingerprint, so a revocation, the end of a
  /// pairing window and the bounds can close them. A plain mutex, never held
  /// across a wait. Registering keeps the bounds, the new connection staying.
  std::uint64_t register_channel(const std::string& fingerprint,
                                 const std::shared_ptr<kernel::quic::Connection>& connection);
  void unregister_channel(std::uint64_t serial);
  /// A while after a channel ended, once its streams have let go of their
  /// buffers, hands the memory they freed back to the system; one at a time.
  void release_memory_later();
  void close_connections(const std::string& fingerprint);
  /// Closes every connection whose Client is not paired.
  void close_strangers(std::string_view why);
  /// Closes the oldest connections beyond a bound, never `keep`: the strangers
  /// beyond `kMaxStrangers` when `keep`'s Client is not paired (`keep` itself
  /// once pairing has closed), else its Client's beyond `kMaxClientConnections`.
  void keep_bounds(std::uint64_t keep);

  std::mutex connections_mutex_;
  struct Registered {
    std::string fingerprint;
    std::weak_ptr<kernel::quic::Connection> connection;
    bool closing = false;  ///< closed by the Server: no longer counted, not closed again
  };
  std::map<std::uint64_t, Registered> connections_;  ///< by serial, oldest first
  std::uint64_t next_channel_ = 1;
  std::atomic<bool> release_pending_{false};

  // Only touched under the `pairing_offer` lock.
  std::uint64_t offer_serial_ = 0;  ///< numbers the offers saved, each withdrawal too
  kernel::runtime::Task expiry_;    ///< the timer of the offer in force
};

/// Free bytes on the volume holding `path`; nothing when it cannot be queried.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);
/// Whole seconds since the Unix epoch; 0 for a clock before it.
std::uint64_t now();
/// The first 16 characters of a fingerprint, as session texts show it.
std::string short_fingerprint(std::string_view fingerprint);
/// `value` when it is one of `list` (or empty), else empty with the warning
/// "agent: neznámý {what} „{value}".
std::string allowed(std::string_view value, std::span<const std::string_view> list,
                    std::string_view what);
/// The paragraphs of a demo answer, each with its "\n\n", the last trimmed.
std::vector<std::string> by_paragraphs(std::string_view text);
/// A conversation id from hexadecimal digits of either case; nothing unless
/// they give exactly 16 bytes.
std::optional<ConversationId> conversation_from_hex(std::string_view text);
/// 32 lowercase hexadecimal digits.
std::string hex(const ConversationId& id);
/// Constant-time equality of two byte strings (lengths may differ).
bool tokens_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace server::session
