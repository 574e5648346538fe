// The tarvo executable: one program that is the Server (`start`), prints its
// identity (`fingerprint`) and remote-controls a running Server (`status`,
// `pair`, `clients`, `stop`).
#include "kernel/src/identity.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/platform.hpp"
#include "kernel/src/runtime.hpp"
#include "server/src/cli.hpp"
#include "server/src/control/control.hpp"
#include "server/src/logging.hpp"
#include "server/src/control/print.hpp"
#include "server/src/settings.hpp"
#include "server/src/startup.hpp"
#include "server/src/state_dir.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <variant>

namespace {

/// The exit status of a failed body: 2 for settings refused like a
/// malformed option, else 1.
int failure_status = 1;

kernel::Result<void> start(const tarvo::Args& args, const tarvo::Start& s, kernel::runtime::Runtime& runtime) {
  auto file = TARVO_TRY(server::settings::Settings::load(s.config));
  // A file's 0 lets the system choose, as no port does: the chosen one is kept.
  const bool port_given = s.port || file.listen_port.value_or(0) != 0;
  if (s.config) {
    if (auto keys = tarvo::check_service_keys(file.service_address, file.service_fingerprint, *s.config,
                                              s.service.has_value(), s.service_fingerprint.has_value());
        !keys) {
      failure_status = 2;
      return keys;
    }
  }
  const auto unknown_keys = file.unknown_keys;
  auto secret = s.secret;
  if (s.secret_file) secret = TARVO_TRY(tarvo::read_secret_file(*s.secret_file));
  auto settings = TARVO_TRY(server::settings::Settings::merge(
      std::move(file), args.state_dir, s.working_dir, s.service, s.service_fingerprint, s.pairing_address,
      std::move(secret), s.port, s.log, s.agent_command));
  tarvo::init_log(settings.log_level);
  // Said only now: nothing is written before logging is set up.
  for (const auto& key : unknown_keys)
    kernel::log::warn("tarvo", "server: konfigurace {} má neznámý klíč \u201E{}\", nevšímám si ho",
                      s.config->string(), key);
  if (s.secret_on_command_line)
    kernel::log::warn("tarvo",
                      "server: tajemství Služby z --secret si může přečíst každý místní uživatel ve výpisu procesů; "
                      "předávej ho raději v proměnné {} nebo souborem přes --secret-file",
                      tarvo::kSecretVariable);
  // A flood of connections then runs into the control interface's own
  // bound long before the process runs out of descriptors.
  if (auto limit = kernel::platform::raise_descriptor_limit())
    kernel::log::debug("tarvo", "server: smí otevřít {} deskriptorů", *limit);
  // The first scan's advice for a directory it cannot read says where excluded_paths goes.
  settings.mirror.excluded_at = s.config ? fmt::format("v konfiguraci {}", s.config->string())
                                         : std::string("konfiguračního souboru (JSON, předá se přes --config)");
  return tarvo::start(std::move(settings), s.address, s.no_upnp, port_given, runtime);
}

kernel::Result<void> fingerprint(const tarvo::Args& args) {
  auto identity = TARVO_TRY(kernel::identity::Persistent::load_or_create(args.state_dir, "server"));
  // As a start does; should it fail, the next start says so in its log.
  (void)server::state_dir::keep_out_of_git(args.state_dir);
  if (identity.created) fmt::print("Identita Serveru vytvořena v {}\n", args.state_dir.string());
  fmt::print("{}\n", identity.fingerprint());
  return kernel::success();
}

/// The one command a remote-control subcommand sends.
server::control::Command command_of(const tarvo::Commands& command) {
  namespace c = server::control::command;
  if (const auto* pair = std::get_if<tarvo::Pair>(&command)) {
    if (pair->cancel) return c::PairingCancel{};
    return c::Pair{pair->validity};
  }
  if (const auto* clients = std::get_if<tarvo::Clients>(&command)) {
    if (clients->revoke) return c::Revoke{*clients->revoke};
    return c::Clients{};
  }
  if (std::holds_alternative<tarvo::Stop>(command)) return c::Stop{};
  return c::Status{};
}

/// `clients --revoke` with a fingerprint as the listing prints it: the
/// Server revokes only a whole one, so the list is asked for first.
kernel::Result<server::control::Command> resolved(const tarvo::Args& args, kernel::runtime::Runtime& runtime) {
  auto command = command_of(args.command);
  auto* revoke = std::get_if<server::control::command::Revoke>(&command);
  if (!revoke) return command;
  auto listed = runtime.block_on(server::control::send(args.state_dir, server::control::command::Clients{}));
  if (!listed) return std::move(listed).error();
  if (const auto* clients = std::get_if<server::control::response::Clients>(&*listed))
    revoke->hash = TARVO_TRY(tarvo::revoke_target(revoke->hash, clients->clients));
  return command;
}

kernel::Result<void> remote(const tarvo::Args& args, kernel::runtime::Runtime& runtime) {
  // `stop`'s limit counts from here, the wait for its answer included.
  const auto began = std::chrono::steady_clock::now();
  auto command = TARVO_TRY(resolved(args, runtime));
  auto answer = runtime.block_on(server::control::send(args.state_dir, std::move(command)));
  if (!answer) return std::move(answer).error();
  // `stop && start` must find the state directory free.
  if (std::holds_alternative<tarvo::Stop>(args.command) &&
      std::holds_alternative<server::control::response::Done>(*answer))
    TARVO_TRY(runtime.block_on(server::control::wait_ended(args.state_dir, tarvo::end_limit(), began)));
  return tarvo::print_response(*answer);
}

kernel::Result<void> body(const tarvo::Args& args, kernel::runtime::Runtime& runtime) {
  return std::visit(
      [&]<typename C>(const C& command) -> kernel::Result<void> {
        if constexpr (std::is_same_v<C, tarvo::Start>)
          return start(args, command, runtime);
        else if constexpr (std::is_same_v<C, tarvo::Fingerprint>)
          return fingerprint(args);
        else
          return remote(args, runtime);
      },
      args.command);
}

}  // namespace

int main(int argc, char** argv) {
  kernel::platform::ignore_sigpipe();
  // Nothing is logged until `start` sets logging up; other subcommands never do.
  tarvo::discard_logs();

  std::optional<kernel::runtime::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", e.what());
    return 1;
  }
  auto args = tarvo::Args::parse(argc, argv);
  // Hints name the command that runs this very executable, which is not
  // always the `tarvo` on PATH (a build tree, another installed version).
  {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec && argc > 0)
      tarvo::set_program_word(tarvo::program_word(argv[0], cwd, kernel::platform::find_executable("tarvo")));
  }
  // Read by now: the agent host, and every tool the agent runs, must not
  // inherit the Service secret. No other thread runs yet.
  kernel::platform::remove_env(tarvo::kSecretVariable);
  try {
    runtime->run();
  } catch (const std::exception& e) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", e.what());
    return 1;
  }

  auto result = body(args, *runtime);
  std::fflush(stdout);
  if (!result) {
    auto text = tarvo::error_print(result.error());
    std::fwrite(text.data(), 1, text.size(), stderr);
    return failure_status;
  }
  return 0;
}
