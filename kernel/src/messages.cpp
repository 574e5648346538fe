#include "kernel/src/messages.hpp"

namespace kernel::messages {

GitOperation::GitOperation() : v(SwitchBranch{}) {}
EventKind::EventKind() : v(PromptAccepted{}) {}
Control::Control() : v(Hello{}) {}
Conversational::Conversational() : v(Attach{}) {}
DocumentMsg::DocumentMsg() : v(MirrorHello{}) {}
PreviewMsg::PreviewMsg() : v(PreviewOpen{}) {}

}  // namespace kernel::messages
