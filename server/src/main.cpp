// The tarvo executable: one program that is the Server (`start`), prints its
// identity (`fingerprint`) and remote-controls a running Server (`status`,
// `pair`, `clients`, `stop`).
#include "kernel/src/identity.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/platform.hpp"
#include "kernel/src/runtime.hpp"
#include "server/src/cli.hpp"
#include "server/src/control.hpp"
#include "server/src/logging.hpp"
#include "server/src/print.hpp"
#include "server/src/settings.hpp"
#include "server/src/startup.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

namespace {

kernel::Result<void> start(const tarvo::Args& args, const tarvo::Start& s, kernel::runtime::Runtime& runtime) {
  auto file = TARVO_TRY(server::settings::Settings::load(s.config));
  const bool port_given = s.port || file.listen_port;
  auto secret = s.secret;
  if (s.secret_file) secret = TARVO_TRY(tarvo::read_secret_file(*s.secret_file));
  auto settings = TARVO_TRY(server::settings::Settings::merge(
      std::move(file), args.state_dir, s.working_dir, s.service, s.service_fingerprint, s.pairing_address,
      std::move(secret), s.port, s.log, s.agent_command));
  tarvo::init_log(settings.log_level);
  if (s.secret_on_command_line)
    kernel::log::warn("tarvo",
                      "server: tajemství Služby z --secret si může přečíst každý místní uživatel ve výpisu procesů; "
                      "předávej ho raději v proměnné {} nebo souborem přes --secret-file",
                      tarvo::kSecretVariable);
  // A flood of connections then runs into the control interface's own
  // bound long before the process runs out of descriptors.
  if (auto limit = kernel::platform::raise_descriptor_limit())
    kernel::log::debug("tarvo", "server: smí otevřít {} deskriptorů", *limit);
  return tarvo::start(std::move(settings), s.address, s.no_upnp, port_given, runtime);
}

kernel::Result<void> fingerprint(const tarvo::Args& args) {
  auto identity = TARVO_TRY(kernel::identity::Persistent::load_or_create(args.state_dir, "server"));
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

kernel::Result<void> remote(const tarvo::Args& args, kernel::runtime::Runtime& runtime) {
  auto answer = runtime.block_on(server::control::send(args.state_dir, command_of(args.command)));
  if (!answer) return std::move(answer).error();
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
    return 1;
  }
  return 0;
}
