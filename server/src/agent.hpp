// The agent host link: the JSON-lines protocol spoken with the agent host
// program over its standard streams, and the handle that runs that program.
//
// The Server writes `ToAgent` messages to the host's standard input and reads
// `FromAgent` messages from its standard output, one compact JSON object per
// line. Encoding is byte-exact (keys in a fixed order, "type" first); decoding
// is strict (duplicate keys, null, non-integral or out-of-range numbers reject
// the line) but ignores keys it does not know.
#pragma once

#include "kernel/src/error.hpp"
#include "kernel/src/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace server::agent {

namespace asio = boost::asio;

// ---- Messages from the Server to the host ----

namespace to_agent {

/// A prompt for a conversation; `model` and `effort` are left out of the line when empty.
struct Prompt {
  std::string conversation{};              ///< 32 lowercase hex digits
  std::uint32_t request_id = 0;          ///< as the Client gave it
  std::string text{};                      ///< the prompt text
  std::vector<std::string> attachments{};  ///< absolute paths of stored images
  bool plan = false;                     ///< the prompt's plan flag
  std::string model{};                     ///< chosen agent model, may be empty
  std::string effort{};                    ///< chosen effort level, may be empty
  bool operator==(const Prompt&) const = default;
};

/// The answer to an approval request.
struct Approval {
  std::uint32_t approval_id = 0;
  bool allow = false;
  bool remember = false;
  bool operator==(const Approval&) const = default;
};

/// Stops the running turn of a conversation.
struct Interrupt {
  std::string conversation{};
  bool operator==(const Interrupt&) const = default;
};

/// Asks the host to end; nothing is written after it.
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};

}  // namespace to_agent

/// One message to the host.
struct ToAgent : std::variant<to_agent::Prompt, to_agent::Approval, to_agent::Interrupt,
                              to_agent::Shutdown> {
  using variant::variant;
  using Prompt = to_agent::Prompt;
  using Approval = to_agent::Approval;
  using Interrupt = to_agent::Interrupt;
  using Shutdown = to_agent::Shutdown;
};

// ---- Messages from the host to the Server ----

namespace from_agent {

struct Ready {
  std::string version{};
  bool operator==(const Ready&) const = default;
};
struct Unavailable {
  std::string reason{};
  /// Which host process said it (`Agent::generation`); 0 when not known. Not on the wire.
  std::uint64_t host = 0;
  bool operator==(const Unavailable&) const = default;
};
struct Text {
  std::string conversation{};
  std::string text{};
  bool operator==(const Text&) const = default;
};
struct ToolStart {
  std::string conversation{};
  std::string name{};
  std::string detail{};  ///< default empty
  bool operator==(const ToolStart&) const = default;
};
struct ToolEnd {
  std::string conversation{};
  std::int32_t exit_code = 0;
  std::string output{};  ///< default empty
  bool operator==(const ToolEnd&) const = default;
};
struct ApprovalRequest {
  std::string conversation{};
  std::uint32_t approval_id = 0;
  std::string description{};
  std::uint64_t expires_in_s = 0;  ///< default 0
  bool operator==(const ApprovalRequest&) const = default;
};
struct TurnEnd {
  std::string conversation{};
  std::string summary{};  ///< default empty
  bool operator==(const TurnEnd&) const = default;
};
struct Interrupted {
  std::string conversation{};
  bool operator==(const Interrupted&) const = default;
};
struct Error {
  std::string conversation{};  ///< default empty: the error belongs to no conversation
  std::uint32_t code = 0;
  std::string description{};
  bool operator==(const Error&) const = default;
};
struct Port {
  std::string conversation{};
  std::uint16_t port = 0;
  bool opened = false;  ///< true: something started listening; false: it ended
  bool operator==(const Port&) const = default;
};
/// Claude Code began (`ended` false) or finished a turn it started itself,
/// one no prompt asked for.
struct OwnTurn {
  std::string conversation{};
  bool ended = false;
  bool operator==(const OwnTurn&) const = default;
};

}  // namespace from_agent

/// One message from the host.
struct FromAgent
    : std::variant<from_agent::Ready, from_agent::Unavailable, from_agent::Text,
                   from_agent::ToolStart, from_agent::ToolEnd, from_agent::ApprovalRequest,
                   from_agent::TurnEnd, from_agent::Interrupted, from_agent::Error,
                   from_agent::Port, from_agent::OwnTurn> {
  using variant::variant;
  using Ready = from_agent::Ready;
  using Unavailable = from_agent::Unavailable;
  using Text = from_agent::Text;
  using ToolStart = from_agent::ToolStart;
  using ToolEnd = from_agent::ToolEnd;
  using ApprovalRequest = from_agent::ApprovalRequest;
  using TurnEnd = from_agent::TurnEnd;
  using Interrupted = from_agent::Interrupted;
  using Error = from_agent::Error;
  using Port = from_agent::Port;
  using OwnTurn = from_agent::OwnTurn;
};

/// The line for a message: compact JSON, keys in their fixed order, one LF at
/// the end. Fails only for a text that is not valid UTF-8, which the host
/// could not read as JSON.
kernel::Result<std::string> encode(const ToAgent& message);

/// Decodes one line (without its line end) read from the host. The error text
/// says what is wrong and where ("řádek 1, sloupec N").
kernel::Result<FromAgent> decode(std::string_view line);

/// True for a line that holds nothing but white space; such lines are skipped, not decoded.
bool is_blank(std::string_view line);

/// The debug form of a message, for logs.
std::string describe(const FromAgent& message);

// ---- The host process ----

/// Messages from the hosts toward the agent loop; bounded so that a loop that
/// falls behind stops the host's output reader instead of buffering without end.
inline constexpr std::size_t kEventQueueCapacity = 256;
using EventSender = kernel::runtime::BoundedSender<FromAgent>;
using EventReceiver = kernel::runtime::Receiver<FromAgent>;
/// One host process's own queue of messages for its input writer.
using HostSender = kernel::runtime::UnboundedSender<ToAgent>;
using HostReceiver = kernel::runtime::Receiver<ToAgent>;

/// The reason the output reader queues when a host's output ends.
inline constexpr std::string_view kHostEnded = "hostitel Agenta skončil";

struct Started;
/// One running host process with its tasks (private to agent.cpp).
struct HostProcess;

/// How long a host gets after `shutdown` to end Claude Code and the agent's
/// processes, and itself, before it is killed.
inline constexpr std::chrono::milliseconds kHostExitLimit{3000};
/// The environment variable that marks the host and every process it starts
/// (one value per handle), so that none of them outlives the Server.
inline constexpr std::string_view kRunMark = "TARVO_AGENT_RUN";
/// The environment variable that marks the same processes with their state
/// directory (its absolute path), the same for every run on it: a starting
/// Server finds what an earlier run that was killed left behind by it.
inline constexpr std::string_view kStateMark = "TARVO_AGENT_STATE";
/// How long a starting handle waits for the leftovers of an earlier run to end.
inline constexpr std::chrono::milliseconds kLeftoverWait{3000};

/// The end of one host process, to be awaited without the agent lock held.
class HostEnd {
 public:
  HostEnd() = default;
  explicit HostEnd(std::shared_ptr<HostProcess> host) : host_(std::move(host)) {}
  /// True once the process has ended (at once when there is none), false when `limit` passed first.
  asio::awaitable<bool> wait(std::chrono::milliseconds limit) const;

 private:
  std::shared_ptr<HostProcess> host_;
};

/// The Server's handle of the agent host. Created once by the Server core and
/// kept behind its asynchronous agent lock: all members but `start` are to be
/// called with that lock held. Destroying the handle kills every host process
/// it started that is still running; their tasks then end on their own.
class Agent {
 public:
  /// Starts the host (`command[0]` with the rest as arguments) in `working_dir`;
  /// never fails: a failed start leaves the agent unavailable with the reason.
  /// The returned receiver is the agent loop's end of the host-message queue.
  /// A non-empty `state_dir` reaches every host as TARVO_STATE_DIR, where it
  /// keeps what must outlive it (the agent session of each conversation), and
  /// as `kStateMark`; whatever of an earlier run carries that mark is killed
  /// before the first host starts. The caller holds the state directory's
  /// lock, so no other running Server owns such a process.
  static Started start(boost::asio::any_io_executor executor, std::vector<std::string> command,
                       std::filesystem::path working_dir, bool no_approvals,
                       std::filesystem::path state_dir = {});

  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  /// Queues a message for the running host's input writer; never waits.
  kernel::Result<void> send(ToAgent message);
  /// Starts a new host process, at most three times in the handle's life.
  bool restart();
  /// The host said `ready`: no reason for unavailability is known any more.
  void mark_ready() {
    unavailable_.reset();
    ready_generation_ = generation_;
  }
  /// Records why the agent cannot work, replacing an earlier reason.
  void mark_unavailable(std::string reason) { unavailable_ = std::move(reason); }
  /// True while a host's input writer still takes messages.
  bool is_alive() const;

  /// Why the agent cannot work; none when no reason is known.
  const std::optional<std::string>& unavailable() const { return unavailable_; }
  /// True while a host process queue is present (after a successful start or restart).
  bool has_host() const { return to_host_.has_value(); }
  /// Restart attempts made so far.
  std::uint32_t restarts() const { return restarts_; }
  const std::vector<std::string>& command() const { return command_; }
  const std::filesystem::path& working_dir() const { return working_dir_; }
  bool no_approvals() const { return no_approvals_; }

  /// The process id of the newest host process, for tests and logs (-1 when none).
  int host_pid() const;
  /// The number of the newest host process (1 for the first; 0 when none started).
  std::uint64_t generation() const { return generation_; }
  /// True once the newest host process has said `ready`.
  bool newest_is_ready() const { return generation_ > 0 && ready_generation_ == generation_; }
  /// True when no host process was started or the newest one has exited.
  bool host_exited() const;
  /// The newest host process's end.
  HostEnd host_end() const;
  /// This handle's value of `kRunMark`.
  const std::string& run_mark() const { return run_mark_; }
  /// Kills every host process still running and every process that carries
  /// this handle's mark (Claude Code, the tools, servers they left behind).
  void end_all();

 private:
  Agent(boost::asio::any_io_executor executor, std::vector<std::string> command,
        std::filesystem::path working_dir, bool no_approvals, EventSender events);

  /// Starts one host process and its four tasks; takes over `events`.
  kernel::Result<HostSender> spawn_process(EventSender events);

  boost::asio::any_io_executor executor_;
  std::optional<HostSender> to_host_;       ///< the running host's queue
  std::optional<std::string> unavailable_;  ///< why the agent cannot work
  std::uint64_t ready_generation_ = 0;      ///< the newest host that said `ready`
  std::vector<std::string> command_{};        ///< program first, then its arguments
  std::filesystem::path working_dir_;
  std::filesystem::path state_dir_;  ///< passed on as TARVO_STATE_DIR when not empty
  std::string state_mark_;           ///< the value of `kStateMark`; empty without a state directory
  EventSender events_;  ///< keeps the host-message queue open for the Server's life
  std::uint32_t restarts_ = 0;
  std::uint64_t generation_ = 0;  ///< of the newest host process started
  bool no_approvals_ = false;
  std::string run_mark_;  ///< the value of `kRunMark` for this handle's hosts
  /// Host processes started so far whose tasks may still run; killed when the handle goes.
  std::vector<std::weak_ptr<HostProcess>> hosts_;
};

/// What `Agent::start` returns.
struct Started {
  std::unique_ptr<Agent> agent;
  EventReceiver events;
};

}  // namespace server::agent
