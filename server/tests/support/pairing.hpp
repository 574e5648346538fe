// Test helper: the pairing code a running Server gives, read from what
// `tarvo pair` printed or from the control interface's answer to Pair. When
// there is none, the test fails and the code is "".
#pragma once

#include "kernel/src/messages/messages.hpp"
#include "server/src/control/control.hpp"
#include "server/tests/support/exe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace tarvo_test {

/// The code line of a `tarvo pair` run's output.
inline std::string pairing_code(const Ran& pair) {
  EXPECT_EQ(pair.status, 0) << pair.err;
  for (const auto& line : split_lines(pair.out))
    if (line.starts_with(kernel::messages::kPairingPrefix)) return line;
  ADD_FAILURE() << "no pairing code in:\n" << pair.out;
  return {};
}

/// The code in the control interface's answer to Pair.
inline std::string pairing_code(const server::control::Response& answer) {
  auto* pairing = std::get_if<server::control::response::Pairing>(&answer);
  EXPECT_TRUE(pairing) << server::control::to_json(answer);
  return pairing ? pairing->code : std::string();
}

}  // namespace tarvo_test
