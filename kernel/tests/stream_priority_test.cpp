/*
 * Checks that `priority_of` gives each of the four listed kinds its exact number, from 30 for
 * Control to 0 for Documents; a failed row prints its name and the loop goes on.
 */
#include "kernel/src/stream_priority.hpp"

#include "kernel/src/messages/messages.hpp"

#include <gtest/gtest.h>

namespace {

using kernel::messages::StreamKind;
using kernel::stream_priority::priority_of;

TEST(StreamPriority, ControlThenConversationThenPreviewThenDocuments) {
  const struct {
    StreamKind kind;
    std::int32_t priority;
  } cases[] = {
      {StreamKind::Control, 30},
      {StreamKind::Conversation, 20},
      {StreamKind::Preview, 10},
      {StreamKind::Documents, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(priority_of(c.kind), c.priority) << kernel::messages::name_of(c.kind);
}

}  // namespace
