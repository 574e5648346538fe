// Test helper: bytes written as hex in a test's table, spaces allowed between
// them for reading.
#pragma once

#include "kernel/src/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarvo_test {

/// The bytes of `text` ("a1 00 ff"); a test failure when it is not hex.
inline kernel::frame::Bytes hex(std::string_view text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact.push_back(c);
  auto b = kernel::frame::from_hex(compact);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(kernel::frame::Bytes{});
}

}  // namespace tarvo_test
