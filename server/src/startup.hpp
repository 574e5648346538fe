// The Server's run (module `tarvo`): start-up in its fixed order, the main
// loop that accepts Clients, and the orderly shutdown; plus the welcome
// conversation that demo mode seeds into an empty store.
#pragma once

#include "kernel/src/error.hpp"
#include "kernel/src/runtime.hpp"
#include "server/src/settings.hpp"
#include "server/src/store.hpp"

#include <chrono>
#include <string>

namespace tarvo {

/// The time the farewell and the wait for idle connections get together.
inline constexpr std::chrono::seconds kShutdownLimit{5};
/// How long a stop request may take to end the Server at most: the orderly
/// shutdown's limit, then the closes and the withdrawal of a port mapping
/// after it (each bounded on its own), and the end of the process.
std::chrono::seconds end_limit();

/// Writes the finished welcome conversation (prompt, answer, end of turn, one
/// time for all three) into a store that holds no conversation yet; a store
/// with conversations is left alone. The first store error is returned.
kernel::Result<void> seed_welcome(server::store::Store& store);

/// Runs the Server until it is stopped: start-up, main loop, orderly
/// shutdown. Called on the process's main thread, whose blocking steps
/// (login probe, guide, identity, store, first scan) block only it; waits
/// run on `runtime`. The first start-up failure is returned. Unless the
/// port was given (`port_given`), the port the system chose is kept in the
/// state directory and asked for again at the next start.
kernel::Result<void> start(server::settings::Settings settings, std::string address, bool no_upnp,
                           bool port_given, kernel::runtime::Runtime& runtime);

}  // namespace tarvo
