// What the Server core's own source files share: the log target, the names
// they all use, and the one way a store call leaves the workers. Private to
// the session family.
#pragma once
#ifndef TARVO_INSIDE_SESSION
#error "server/src/session/internal.hpp is private to server/src/session/"
#endif

#include "kernel/src/runtime.hpp"
#include "server/src/session/session.hpp"

#include <string_view>

namespace server::session {

inline constexpr std::string_view kTarget = "server::session";

using kernel::Error;
using kernel::messages::AgentState;
using kernel::messages::Control;
using kernel::messages::ErrorCode;
using kernel::messages::StreamKind;
// Every store call that writes or flushes a file goes through it, with the
// store lock (an asynchronous one) held across the hop: no worker waits on
// the device, and nobody else reaches the store until the call is done.
using kernel::runtime::blocking;

}  // namespace server::session
