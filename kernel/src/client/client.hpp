// The Client core: what a Client application builds on.
//
// The application opens one `Kernel` on a storage directory of its own. The
// Kernel owns the Client storage and the Client identity, keeps the settings
// the application chooses (agent options, path choice), stores conversation
// events from the Server strictly in order and reports everything that
// happens as `KernelEvent` values to the subscribers the application adds.
// While no Server is paired, opening lays out the built-in guide in the mirror
// copy and seeds the guide conversation, so a fresh installation has
// something to show.
//
// Threading: a Kernel is shared between the application's threads and its
// connection task. The subscriber list, the agent options and the path choice
// sit behind blocking mutexes held only to copy or replace a value; the
// connection task's slots behind asynchronous mutexes. `emit` calls the
// subscribers on the calling thread with no lock held, so a subscriber may
// subscribe or emit from `on_event`.
#pragma once

#include "kernel/src/channel.hpp"
#include "kernel/src/client/dial.hpp"
#include "kernel/src/error.hpp"
#include "kernel/src/identity.hpp"
#include "kernel/src/messages/messages.hpp"
#include "kernel/src/mirror/mirror.hpp"
#include "kernel/src/runtime.hpp"
#include "kernel/src/client/storage.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kernel::client {

using messages::ConversationId;
using messages::Hash;
namespace asio = boost::asio;

/// The guide conversation's id: sixteen bytes 0x9C.
inline constexpr ConversationId kGuideConversation = {
    0x9C, 0x9C, 0x9C, 0x9C, 0x9C, 0x9C, 0x9C, 0x9C, 0x9C, 0x9C, 0x9C, 0x9C, 0x9C, 0x9C, 0x9C, 0x9C};
/// The guide conversation's name.
inline constexpr std::string_view kGuideName = "Vítej v tarvo";

/// How the connection task may reach the Server. One byte; the first value
/// is the default.
enum class PathChoice : std::uint8_t {
  /// Whatever works first: the addresses known without the Service, raced
  /// against the Service path (punched candidates, then its relay).
  Automatic = 0,
  /// Only the pairing record's address and the addresses where the Server
  /// answered before; the Service is not asked.
  Direct = 1,
  /// Only through the Service's relay (a pairing without a Service cannot).
  Relay = 2,
};

/// The path report: a `KernelEvent::TextWithNumber` whose number is one of
/// these (never a port, which stays below 65536). Emitted once a channel is
/// made, before its `Welcome`, with the address dialled ("192.168.1.20:4433",
/// or the relay's address) as the text; or, when no path reached the Server,
/// `Unreachable` with the reason as the text, before the `Retrying`.
enum class PathTaken : std::uint32_t {
  Unreachable = 0x10000,
  Direct = 0x10001,   ///< an address known without the Service
  Punched = 0x10002,  ///< a candidate the Service passed on
  Relayed = 0x10003,  ///< the Service's relay
};

/// The connection state in `KernelEvent::Status`: six cases.
struct Status {
  /// No connection task runs (never started, or stopped).
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  /// Dialling the Server and waiting for its `Welcome`.
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  /// The Server has welcomed the Client.
  struct Connected {
    bool operator==(const Connected&) const = default;
  };
  /// The channel was lost or could not be made; the next attempt (its number,
  /// 1 up, capped at 255) follows after the back-off.
  struct Retrying {
    std::uint8_t attempt = 0;
    bool operator==(const Retrying&) const = default;
  };
  /// There is no pairing record to connect with; the task has ended.
  struct Unpaired {
    bool operator==(const Unpaired&) const = default;
  };
  /// The Server refused the Client (its `Reject` text and code, or code 2
  /// when it refused the certificate in the handshake), or the Server showed
  /// a certificate other than the pinned one (code 2: its state was reset or
  /// another machine answers); the task has ended and makes no further attempt.
  struct Refused {
    std::string text{};
    std::uint32_t code = 0;
    bool operator==(const Refused&) const = default;
  };
  std::variant<Idle, Connecting, Connected, Retrying, Unpaired, Refused> v;
  bool operator==(const Status&) const = default;
};

/// Phase bytes the connection task reports with `Kernel::phase`; the phase
/// counter grows by one with every channel the Server welcomes.
enum class PhaseByte : std::uint8_t {
  Welcomed = 1,   ///< the channel is up
  CaughtUp = 2,   ///< the attached conversation is stored up to the Server's last event
  InSync = 3,     ///< the mirror copy's root hash equals the Server's
};

/// Bytes of `KernelEvent::TextWithByte` that name a Server report rather than
/// an error code (every `messages::ErrorCode` is below 0x80).
enum class ReportByte : std::uint8_t {
  Shutdown = 0,           ///< `Shutdown`: the text is its reason
  LinkDirect = 0x81,      ///< `ConnectionInfo`: the Server sees a direct link ("Direct")
  LinkRelay = 0x82,       ///< `ConnectionInfo`: the Server sees a relayed link ("Relay")
  PushUnsupported = 0x90, ///< `PushState`: no push notifications; the text is the reason
  PushSupported = 0x91,   ///< `PushState`: push notifications work; the text is the reason
};

/// The byte of a `KernelEvent::TwoTextsWithByte` that is the Server's
/// `ServerState` rather than a document outcome (whose byte is a code below
/// 0x80): the agent state's name ("Idle", "Working", "WaitingForApproval",
/// "Unavailable") and the number of pending approvals in decimal digits.
inline constexpr std::uint8_t kServerStateByte = 0xA0;

/// What the Kernel reports to its subscribers: 15 variants, in this order.
/// Server reports through the generic variants: `ServerState` as
/// `TwoTextsWithByte` with `kServerStateByte`; `ConnectionInfo`, `PushState`
/// and `Shutdown` as `TextWithByte` with a `ReportByte`.
struct KernelEvent {
  struct Status {
    client::Status status{};
    bool operator==(const Status&) const = default;
  };
  struct GitLog {
    std::string branch{};
    std::vector<messages::Commit> commits{};
    bool operator==(const GitLog&) const = default;
  };
  struct GitBranches {
    std::vector<messages::Branch> branches{};
    messages::TreeState state = messages::TreeState::Clean;
    std::vector<std::string> changed{};
    bool operator==(const GitBranches&) const = default;
  };
  struct GitCommit {
    std::string hash{};
    std::vector<messages::FileChange> changes{};
    std::uint32_t truncated = 0;
    bool operator==(const GitCommit&) const = default;
  };
  struct GitOperationResult {
    std::string branch{};
    std::string description{};
    std::vector<std::string> obstacles{};
    bool success = false;
    bool operator==(const GitOperationResult&) const = default;
  };
  struct SkillsState {
    std::vector<messages::SkillState> items{};
    bool operator==(const SkillsState&) const = default;
  };
  /// A message of the Server for the user: an `Error` of the Control stream
  /// (description, code), a refused Preview (description, code 30 or 31), a
  /// command that never reached the Server or perhaps did (its name, code 91)
  /// and how many never did (code 91); or a Server report with a
  /// `ReportByte`: `Shutdown` (its reason, 0), `ConnectionInfo` ("Direct" or
  /// "Relay", 0x81 or 0x82), `PushState` (its reason, 0x90 when unsupported,
  /// 0x91 when supported).
  struct TextWithByte {
    std::string text{};
    std::uint8_t byte = 0;
    bool operator==(const TextWithByte&) const = default;
  };
  /// The phase counter and a phase byte.
  struct Phase {
    std::uint32_t counter = 0;
    std::uint8_t phase = 0;
    bool operator==(const Phase&) const = default;
  };
  /// The outcome of a document write, folder or deletion: path, the Server's
  /// description and its code (0 for success); also an on-demand download
  /// that failed (path, description, code). With `kServerStateByte`, the
  /// Server's `ServerState` (agent state, pending approvals).
  struct TwoTextsWithByte {
    std::string first{};
    std::string second{};
    std::uint8_t byte = 0;
    bool operator==(const TwoTextsWithByte&) const = default;
  };
  struct ConversationList {
    std::vector<messages::ConversationSummary> conversations{};
    bool operator==(const ConversationList&) const = default;
  };
  /// The conversation the Server attached, its last sequence number and
  /// whether events were replayed to catch up.
  struct Attached {
    ConversationId conversation{};
    std::uint64_t number = 0;
    bool flag = false;
    bool operator==(const Attached&) const = default;
  };
  struct ConversationEvent {
    ConversationId conversation{};
    messages::Event event{};
    bool operator==(const ConversationEvent&) const = default;
  };
  /// The mirror copy is in sync: its root hash, 0, 0 (from `AfterDownload`);
  /// or an on-demand document stored in the cache: its hash, its size
  /// (capped at the largest 32-bit value) and 1.
  struct Downloaded {
    Hash value{};
    std::uint32_t number = 0;
    std::uint8_t byte = 0;
    bool operator==(const Downloaded&) const = default;
  };
  struct PreviewTargets {
    std::vector<messages::PreviewTarget> targets{};
    bool operator==(const PreviewTargets&) const = default;
  };
  /// A Preview tunnel is listening: its local address ("127.0.0.1:<port>")
  /// and the Server port it reaches. A number of 65536 or more is a path
  /// report instead (`PathTaken`, read with `path_taken`).
  struct TextWithNumber {
    std::string text{};
    std::uint32_t number = 0;
    bool operator==(const TextWithNumber&) const = default;
  };

  using Variant =
      std::variant<Status, GitLog, GitBranches, GitCommit, GitOperationResult, SkillsState,
                   TextWithByte, Phase, TwoTextsWithByte, ConversationList, Attached,
                   ConversationEvent, Downloaded, PreviewTargets, TextWithNumber>;
  Variant v;

  template <typename T>
    requires std::constructible_from<Variant, T&&> &&
             (!std::same_as<std::remove_cvref_t<T>, KernelEvent>)
  KernelEvent(T&& x) : v(std::forward<T>(x)) {}

  /// The variant's position (0 to 14).
  std::size_t position() const { return v.index(); }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v); }
  bool operator==(const KernelEvent&) const = default;
};

/// The path an event reports, when it is a path report.
std::optional<PathTaken> path_taken(const KernelEvent& event);

/// What the application implements to hear from the Kernel.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  /// Called on the emitting thread with a copy of its own, no lock held.
  virtual void on_event(KernelEvent event) = 0;
};

/// An error for the application: a text and a code, shown as "{text} ({code})".
struct KernelError {
  std::string text{};
  std::uint32_t code = 0;

  std::string display() const;
  bool operator==(const KernelError&) const = default;
};

/// A request from the Kernel's operations to its connection task.
struct Command {
  /// End the connection task.
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  /// Attach the Conversation stream to a conversation (none: the Server's last).
  struct Attach {
    std::optional<ConversationId> conversation{};
    bool operator==(const Attach&) const = default;
  };
  struct NewConversation {
    std::string topic{};
    bool operator==(const NewConversation&) const = default;
  };
  struct ListConversations {
    bool operator==(const ListConversations&) const = default;
  };
  /// A prompt with its image attachments (whole files); the agent options
  /// travel with it.
  struct Prompt {
    std::string text{};
    bool plan = false;
    std::vector<std::vector<std::uint8_t>> attachments{};
    bool operator==(const Prompt&) const = default;
  };
  struct Decide {
    std::uint32_t approval_id = 0;
    bool allow = false;
    bool remember = false;
    bool operator==(const Decide&) const = default;
  };
  struct Interrupt {
    bool operator==(const Interrupt&) const = default;
  };
  struct CancelQueued {
    std::uint32_t request_id = 0;
    bool operator==(const CancelQueued&) const = default;
  };
  /// Compare the mirror copy with the Server's now.
  struct Sync {
    bool operator==(const Sync&) const = default;
  };
  /// Download a document that is not kept in the mirror copy (a placeholder)
  /// into the on-demand cache.
  struct Fetch {
    std::string path{};
    Hash hash{};
    bool operator==(const Fetch&) const = default;
  };
  /// Write a Markdown document; `original` is its hash as the Client saw it
  /// (32 zero bytes for a new one).
  struct WriteDocument {
    std::string path{};
    std::vector<std::uint8_t> content{};
    Hash original{};
    bool operator==(const WriteDocument&) const = default;
  };
  struct MakeDir {
    std::string path{};
    bool operator==(const MakeDir&) const = default;
  };
  struct Delete {
    std::string path{};
    Hash hash{};
    bool operator==(const Delete&) const = default;
  };
  /// Listen on a local port that forwards each connection to the Server's `port`.
  struct OpenPreview {
    std::uint16_t port = 0;
    bool operator==(const OpenPreview&) const = default;
  };
  struct ClosePreview {
    std::uint16_t port = 0;
    bool operator==(const ClosePreview&) const = default;
  };
  std::variant<Stop, Attach, NewConversation, ListConversations, Prompt, Decide, Interrupt,
               CancelQueued, Sync, Fetch, WriteDocument, MakeDir, Delete, OpenPreview, ClosePreview>
      v;
};

class Kernel;
class Frames;  ///< a stream's frames read ahead (client/internal.hpp)

/// Emits `Downloaded` with `value`, 0 and 0 when it goes out of scope.
class AfterDownload {
 public:
  AfterDownload(std::shared_ptr<Kernel> kernel, const Hash& value)
      : kernel_(std::move(kernel)), value_(value) {}
  AfterDownload(AfterDownload&&) noexcept = default;
  AfterDownload& operator=(AfterDownload&&) = delete;
  AfterDownload(const AfterDownload&) = delete;
  AfterDownload& operator=(const AfterDownload&) = delete;
  ~AfterDownload();

 private:
  std::shared_ptr<Kernel> kernel_;  ///< empty once moved from
  Hash value_;
};

class Kernel : public std::enable_shared_from_this<Kernel> {
 public:
  /// Opens the storage, loads or creates the Client identity in "identity"
  /// (name "client") and, while unpaired, unpacks the guide into the mirror
  /// copy and seeds the guide conversation (events 1 to 3) once. Blocking.
  static Result<std::shared_ptr<Kernel>> open(const std::filesystem::path& dir);

  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  /// The Client's certificate fingerprint.
  std::string fingerprint() const { return identity_.fingerprint(); }
  const identity::Persistent& identity() const { return identity_; }
  storage::Storage& storage() { return storage_; }
  const storage::Storage& storage() const { return storage_; }

  PathChoice path_choice() const;
  void set_path_choice(PathChoice choice);
  /// (model, effort).
  std::pair<std::string, std::string> agent_options() const;
  void set_agent_options(std::string model, std::string effort);

  /// The guide conversation as a summary: its cursor in the current partition
  /// as the last sequence number.
  Result<messages::ConversationSummary> guide_summary() const;

  /// Stores an event from the Server when it is the conversation's next one
  /// and reports it as `ConversationEvent`; any other number is dropped
  /// (debug line) and counts as success. One caller per conversation at a time.
  Result<void> receive_event(const ConversationId& conversation, const messages::Event& event);

  /// True when no pairing record exists (false also when it cannot be read).
  bool without_server() const;
  Result<std::vector<storage::PairingRecord>> connection_list() const {
    return storage_.connection_list();
  }
  /// The current pairing's Server fingerprint; nothing while unpaired.
  Result<std::optional<std::string>> active_connection() const;

  /// Asks the connection task to rebuild the local mirror before its next use.
  void invalidate_mirror_now() { mirror_invalid_.store(true); }

  /// Hands a copy of `event` to every subscriber, in subscription order.
  void emit(const KernelEvent& event);
  /// Emits `Phase` with the phase counter and `phase`.
  void phase(std::uint8_t phase);
  /// Adds a subscriber; it hears only events emitted after this call.
  void subscribe(std::shared_ptr<Subscriber> subscriber);

  /// `prune_cache` inside this storage's current cache directory.
  Result<void> prune_cache(const std::filesystem::path& file, std::uint64_t budget) const;

  // ---- The connection task

  /// Makes a scanned pairing code the current pairing (its token is kept
  /// until the Server's first `Welcome`). Blocking file work. A running
  /// connection task leaves the old Server, whose events and documents never
  /// reach the new partition, and dials the new one.
  Result<void> pair(std::string_view code);
  /// The storage's pairing changes, with the old connection left as `pair`
  /// leaves it; call these rather than the storage's own while a task runs.
  Result<void> leave_pairing();
  Result<void> forget_pairing();
  Result<storage::PairingRecord> activate_connection(std::string_view fingerprint);
  /// Starts the connection task on `executor` unless one runs. It dials the
  /// current pairing's Server, keeps the Conversation stream attached and the
  /// mirror copy in sync, and reconnects with a bounded back-off (0.5 s
  /// doubling up to 30 s, started over only after a channel held for 30 s)
  /// until it is stopped, unpaired or refused. A Documents stream that ends
  /// is opened again after the same back-off; the channel stays. The task
  /// holds on to the executor's context: drop the kernel before the context.
  asio::awaitable<void> start(asio::any_io_executor executor);
  /// Stops the task (and every Preview tunnel) and waits for its end, the
  /// close to the Server sent.
  asio::awaitable<void> stop();
  /// Hands a request to the task; false when no task runs. Requests given
  /// while there is no channel, or not yet sent when it was lost, wait for
  /// the next one; those the task still holds when it ends or the pairing
  /// changes are never sent: each is reported as a `TextWithByte` (code 91)
  /// naming it ("příkaz, který se k Serveru nedostal: …"), then how many as
  /// one more ("příkazy, které se k Serveru nedostaly: N").
  ///
  /// A request counts as delivered only once the Server has answered it: a
  /// prompt by its `PromptAccepted` (also one replayed on the next channel),
  /// its `PromptDropped` or the Server's refusal of it; a list, attach or new
  /// conversation by its answer; a decision or a cancellation by the answer
  /// to a list the task sends after it. Requests written on a channel that
  /// is lost before their answer are sent again, in order and with the same
  /// request ids, on the next channel. An interruption cannot be sent twice
  /// safely, and a document write or deletion may have been carried out:
  /// those, and what is still unanswered when the task ends or the pairing
  /// changes, are each reported as a `TextWithByte` (code 91) naming the
  /// request ("příkaz, o kterém nevím, zda k Serveru došel: …").
  ///
  /// While a request waits for its answer the task checks every second, and
  /// otherwise every 5 s, that the channel still carries traffic (a `Ping`,
  /// whose acknowledgement is a datagram from the Server); a channel silent
  /// for 3 s after a `Ping` is given up and every path is dialled again, at
  /// once when the channel had held for 30 s.
  asio::awaitable<bool> command(Command command);
  /// Tells the task that the device's network changed (another Wi-Fi or
  /// carrier, an address gone or new): the application calls it when the
  /// operating system reports such a change; any thread, does not block. The
  /// task dials the Server again at once over every path while it keeps the
  /// current channel; when a new channel wins it takes over (its `Welcome`
  /// follows, and unanswered requests go again on it) and the old one is
  /// closed; when none wins, the old channel stays. Before a Welcome the
  /// running dial starts over; during a back-off the wait ends at once.
  void network_changed();
  /// Sends a Control message on the current channel; false without one.
  asio::awaitable<bool> control(messages::Control message);
  /// The dial's limits, for tests; set before `start`.
  void set_dial_options(dial::Options options) { dial_options_ = options; }
  /// Where an on-demand download of `path` with `hash` is kept.
  std::filesystem::path cached_path(std::string_view path, const Hash& hash) const;

 private:
  struct Session;
  struct Link;
  /// How a channel ended; `Repaired` when the pairing changed under it,
  /// `Dead` when it stopped carrying traffic, `Moved` when a channel dialled
  /// after a network change took over (kept in `next_route_`).
  enum class Ending { Stopped, Lost, Refused, Repaired, Dead, Moved };
  /// A conversation request written to the Server and not yet answered.
  struct Unanswered {
    Command command;
    std::uint32_t request_id = 0;  ///< a prompt's or a list's; 0 for others
    bool barrier = false;          ///< a list sent only to learn what came before it
    bool received = false;         ///< a later answer shows the Server read it
  };
  /// Reports `command` as one the Server may not have received.
  void report_unconfirmed(const Command& command);
  /// Reports and forgets every unanswered request (the task ends, or the
  /// pairing changed).
  void report_unanswered();
  /// Forgets the unanswered prompt `event` answers (`PromptAccepted` by its
  /// request id, `PromptDropped` by its text).
  void answered_by(const messages::Event& event);
  asio::awaitable<void> run(runtime::Receiver<Command> commands);
  /// Forgets the route dialled ahead and reports what never reached the
  /// Server: the unanswered requests, then each of `held` and how many.
  /// Never dropped silently.
  void report_undelivered(std::deque<Command>& held);
  /// Waits out the back-off before dial `attempt`, keeping the commands given
  /// meanwhile in `held`; a pairing or network change ends it at once. True
  /// when the task was stopped.
  asio::awaitable<bool> back_off(std::uint32_t attempt, runtime::Receiver<Command>& commands,
                                 std::deque<Command>& held, runtime::WatchReceiver<std::uint64_t>& changes,
                                 runtime::WatchReceiver<std::uint64_t>& network);
  /// Serves one channel to the pairing of `epoch`: dials, greets, runs the
  /// stream tasks and hands on to `held` what they never carried.
  asio::awaitable<Ending> serve(const storage::PairingRecord& record, std::uint64_t epoch,
                                runtime::Receiver<Command>& commands, std::deque<Command>& held);
  /// The ending a failed dial or handshake stands for; a refusal is reported.
  Ending failed(const Error& e);
  /// The route dialled beside the last channel, else a dial that starts over
  /// when the network changes; nothing when the dial was given up.
  asio::awaitable<std::optional<Result<dial::Route>>> route_to(const storage::PairingRecord& record,
                                                               runtime::WatchReceiver<std::uint64_t>& network);
  /// The Hello, then what comes until the Welcome; nothing once welcomed,
  /// else how the channel ended.
  asio::awaitable<std::optional<Ending>> greet(const storage::PairingRecord& record, std::uint64_t epoch,
                                               stream::Writer& writer, Frames& reader);
  /// Serves a welcomed channel until it ends: commands (`held` first),
  /// Control messages, liveness and the dial after a network change.
  asio::awaitable<Ending> carry(Link& link, std::deque<Command>& held);
  /// Dials again beside the channel; the outcome comes on `link.dialled`.
  void dial_beside(Link& link);
  /// Hands a command to its stream task, or opens or closes a Preview
  /// tunnel; true for a stop.
  asio::awaitable<bool> route_command(Session& session, Command& command);
  /// Reports a Control message as an event (a Ping is answered on
  /// `control`); true when the Server is stopping.
  bool on_control(const messages::Control& message, runtime::UnboundedSender<messages::Control>& control);
  /// What a channel's tasks took and did not carry out goes to `held`, after
  /// what is there; a write or deletion that may have been done is reported.
  void requeue(Session& session, runtime::Receiver<Command>& conversation, runtime::Receiver<Command>& documents,
               std::deque<Command>& held);
  /// Runs `f` (file work for the Server of `epoch`) unless the pairing has
  /// changed since; false when it has.
  template <typename F>
  bool while_paired(std::uint64_t epoch, F&& f);
  std::uint64_t epoch() const;
  /// Runs a pairing change under the pairing lock and wakes the task.
  template <typename F>
  auto change_pairing(F&& f);
  /// Reaches the record's Server by the path choice, remembers where it
  /// answered and reports the path taken (or why none was).
  /// `quiet`: a dial beside a working channel, whose failure is not reported.
  asio::awaitable<Result<dial::Route>> dial_server(const storage::PairingRecord& record, bool quiet = false);
  asio::awaitable<void> conversation_task(std::shared_ptr<Session> session,
                                          runtime::Receiver<Command>& commands);
  struct ConversationStream;
  /// Asks for `id` (none: the Server's choice) after its stored cursor.
  asio::awaitable<Result<void>> attach(ConversationStream& cs, std::optional<ConversationId> id, bool by_user);
  /// Stores an event only while the pairing is still `epoch`'s; reported
  /// with no lock held, so a subscriber may change the pairing.
  void file_event(std::uint64_t epoch, const ConversationId& id, const messages::Event& e);
  /// The messages of one request, with its request id.
  asio::awaitable<Result<void>> transmit(ConversationStream& cs, const Command& c, std::uint32_t id);
  /// Remembered until answered, with no wait before: a task cut short leaves
  /// it to the next channel. Gives the request id.
  std::uint32_t remember(const Command& c, std::uint32_t id);
  /// Then written; a request that has no answer of its own is followed by a
  /// list whose answer shows it was read.
  asio::awaitable<Result<void>> send_request(ConversationStream& cs, const Command& c, std::uint32_t id);
  /// A list answered: what was written before it has been read by the
  /// Server. Gives whether the list was one of the task's own.
  bool listed(std::uint32_t id);
  /// Files what arrived before an `Attached` and makes its conversation the
  /// current one; the first also sends the unanswered requests again. False
  /// when the stream failed.
  asio::awaitable<bool> on_attached(ConversationStream& cs, const messages::Conversational::Attached& a,
                                    bool& again);
  /// Keeps a Documents stream open for the channel, opening another after a
  /// back-off whenever one ends.
  asio::awaitable<void> documents_task(std::shared_ptr<Session> session,
                                       runtime::Receiver<Command>& commands);
  struct Documents;
  /// Serves one Documents stream until it ends: true when another is to be
  /// opened, false when the pairing changed or no request can come any more.
  asio::awaitable<bool> documents_stream(Session& session, runtime::Receiver<Command>& commands);
  /// Carries out one Documents request; fails only when the stream does.
  asio::awaitable<Result<void>> carry_out(Documents& docs, const Command& command);
  /// Passes until the mirror copy has the Server's root (at most 8, while it
  /// changes under them).
  asio::awaitable<Result<void>> run_sync(Documents& docs);
  /// One pass: the Server's tree walked where its hashes differ from the
  /// copy's; `changed` when the Server's tree changed meanwhile.
  asio::awaitable<Result<void>> sync_pass(Documents& docs, bool& changed);
  /// Reads the answer to a write, reports it for `path` and gives its code.
  asio::awaitable<Result<std::uint32_t>> write_result(Documents& docs, const std::string& path);
  /// The Documents requests; each fails only when the stream does.
  asio::awaitable<Result<void>> fetch(Documents& docs, const Command::Fetch& f);
  asio::awaitable<Result<void>> write_document(Documents& docs, const Command::WriteDocument& w);
  asio::awaitable<Result<void>> make_dir(Documents& docs, const Command::MakeDir& m);
  asio::awaitable<Result<void>> delete_document(Documents& docs, const Command::Delete& d);
  /// A Preview tunnel to the Server's `port` from a loopback port of its own,
  /// reported as "127.0.0.1:<port>" (or why it cannot open).
  asio::awaitable<void> open_preview(std::uint16_t port);
  asio::awaitable<void> close_preview(std::uint16_t port);
  asio::awaitable<void> tunnel_task(std::uint16_t port, asio::ip::tcp::acceptor acceptor);
  asio::awaitable<void> tunnel_connection(std::uint16_t port, asio::ip::tcp::socket socket);

  Kernel(storage::Storage storage, identity::Persistent identity);

  storage::Storage storage_;
  identity::Persistent identity_;

  mutable std::mutex subscribers_lock_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;

  mutable std::mutex options_lock_;
  std::string model_;
  std::string effort_;
  PathChoice path_choice_ = PathChoice::Automatic;

  // The connection task's slots.
  runtime::Mutex command_lock_;
  std::optional<runtime::UnboundedSender<Command>> commands_;
  runtime::Mutex control_lock_;
  std::optional<runtime::UnboundedSender<messages::Control>> control_;
  runtime::Mutex channel_lock_;
  std::optional<std::shared_ptr<channel::Channel>> channel_;
  runtime::Mutex conversation_lock_;
  std::optional<ConversationId> conversation_;  ///< the attached conversation
  runtime::Mutex tunnels_lock_;
  std::vector<std::pair<std::uint16_t, runtime::Task>> tunnels_;
  runtime::Mutex mirror_lock_;
  std::optional<std::shared_ptr<mirror::Mirror>> mirror_;
  runtime::Mutex task_lock_;
  std::optional<runtime::Task> task_;
  std::atomic<std::uint32_t> phase_counter_{0};
  std::atomic<bool> mirror_invalid_{false};
  std::atomic<bool> dialling_{false};  ///< the task is before a Welcome and reads no command
  std::uint64_t session_id_ = 0;  ///< of the last Welcome
  bool welcomed_ = false;         ///< a Welcome came on the current channel
  std::chrono::steady_clock::time_point welcomed_at_{};  ///< when it came
  std::atomic<std::uint32_t> request_ids_{0};
  mutable std::mutex unanswered_lock_;
  std::deque<Unanswered> unanswered_;  ///< in the order written
  std::atomic<int> documents_waiting_{0};  ///< Documents requests awaiting their answer
  runtime::WatchSender<std::uint64_t> network_changes_;  ///< wakes the task
  std::atomic<std::uint64_t> network_generation_{0};
  std::optional<dial::Route> next_route_;  ///< dialled after a network change, not yet served
  asio::any_io_executor executor_;
  dial::Options dial_options_{};

  // Pairing changes against the task's file work: both hold `pairing_lock_`,
  // and the task writes only while `epoch_` is the one it dialled with.
  mutable std::mutex pairing_lock_;
  std::uint64_t epoch_ = 0;
  std::uint64_t served_epoch_ = 0;  ///< of the slots' remembered conversation and mirror
  runtime::WatchSender<std::uint64_t> epoch_changes_;  ///< wakes the task
};

/// The refusal a failed dial or handshake stands for: the Server refused the
/// Client's certificate, or showed one other than the pinned fingerprint.
/// Nothing for a failure worth retrying (no answer, a network error).
std::optional<Status::Refused> refusal_of(const Error& error);

/// Deletes the oldest regular files of `file`'s directory until their sizes
/// fit `budget`, never `file` itself. Refuses a file whose directory is not
/// `cache`, so nothing outside the cache is ever deleted.
Result<void> prune_cache(const std::filesystem::path& cache, const std::filesystem::path& file,
                         std::uint64_t budget);

/// "file://" and the path's UTF-8 bytes, all but A-Z a-z 0-9 - . / _ ~ written
/// as "%XX" (uppercase hex).
std::string file_url(const std::filesystem::path& path);

/// Whether the name's extension (after its last ".") is png, jpg, jpeg, gif,
/// heic, heif or webp, in any ASCII case.
bool is_image(std::string_view name);

}  // namespace kernel::client

template <>
struct fmt::formatter<kernel::client::KernelError> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const kernel::client::KernelError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
