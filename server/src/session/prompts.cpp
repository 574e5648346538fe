// Prompt intake and each conversation's queue of prompts: refusals, the
// demo mode's answers, and starting the next prompt on the agent host.
#include "server/src/session/session.hpp"

#include "kernel/src/guide.hpp"
#include "kernel/src/log.hpp"
#include "server/src/session/internal.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace server::session {

asio::awaitable<Result<void>> Server::receive_prompt(ConversationId id, attachments::Draft prompt) {
  if (settings->demo) co_return co_await reply_from_guide(id, std::move(prompt));

  bool available;
  {
    // The same test as the queue's: a prompt taken here is one it will start.
    auto guard = co_await agent.lock();
    available = guard->is_alive() && !guard->unavailable();
  }
  if (!available) {
    co_await refuse_unavailable();
    co_return kernel::success();
  }
  if (auto free = free_space_of(settings->state_dir); free && *free < kMinFreeSpace) {
    std::string text = fmt::format("na disku zbývá {} MB", *free / 1048576);
    co_await send_error(ErrorCode::ServerDiskFull, std::move(text));
    co_return kernel::success();
  }
  kernel::conversation::QueuedPrompt queued{std::move(prompt.text), std::move(prompt.attachments),
                                            prompt.request_id, prompt.plan, prompt.content, prompt.sender};
  {
    auto guard = co_await store.lock();
    auto* c = guard->get_mut(id);
    if (!c) co_return Error("Konverzace zmizela");
    // The same prompt finished on two streams at once: the later one goes.
    if (c->repeat_of(queued.request_id, queued.text, static_cast<std::uint32_t>(queued.attachments.size()),
                     queued.content, queued.sender, now())) {
      guard.unlock();
      co_await drop_images(std::move(queued.attachments));
      co_return kernel::success();
    }
    auto before = c->queue;
    auto made = c->queue_prompt(queued, now());
    for (const auto& event : made)
      if (auto r = co_await store_and_emit(*guard, id, event); !r) {
        // Not stored: the queue goes back to what it was and the Client hears why.
        if (auto* back = guard->get_mut(id)) back->queue = std::move(before);
        guard.unlock();
        co_await refuse_unstored(r.error());
        co_return kernel::success();
      }
  }
  auto started = co_await advance_queue(id);
  if (!started) co_return started;
  // Still waiting in an idle conversation: the host went between the check
  // above and the queue. Refused here rather than left waiting unseen. With
  // the host there it is a turn that has just ended, whose own advance of the
  // queue starts this prompt.
  {
    auto guard = co_await agent.lock();
    if (guard->is_alive() && !guard->unavailable()) co_return kernel::success();
  }
  bool refused = false;
  {
    auto guard = co_await store.lock();
    if (auto* c = guard->get_mut(id); c && !c->current) {
      auto it = std::find(c->queue.begin(), c->queue.end(), queued);
      if (it != c->queue.end()) {
        c->queue.erase(it);
        refused = true;
      }
    }
  }
  if (refused) co_await refuse_unavailable();
  co_return kernel::success();
}

asio::awaitable<void> Server::refuse_unavailable() {
  auto reason = co_await agent_unavailable_reason();
  co_await send_error(ErrorCode::AgentUnavailable, reason.value_or("Agent není k dispozici"));
}

asio::awaitable<void> Server::refuse_unstored(const Error& why) {
  kernel::log::warn(kTarget, "conversation: Prompt nelze uložit: {:#}", why);
  co_await send_error(ErrorCode::ServerDiskFull, fmt::format("Prompt nelze uložit: {:#}", why));
}

asio::awaitable<Result<void>> Server::reply_from_guide(ConversationId id, attachments::Draft prompt) {
  std::string answer = kernel::guide::reply_to_prompt(prompt.text, false);
  using Kind = kernel::messages::EventKind;
  // Event kinds are built before each co_await: g++ 12 mishandles aggregate
  // temporaries inside one.
  Kind accepted_kind = Kind::PromptAccepted{prompt.text, prompt.request_id, 0};
  // A write that fails stops the answer; the Client hears why.
  auto accepted = co_await write_and_emit(id, std::move(accepted_kind), prompt.sender);
  if (!accepted) {
    co_await refuse_unstored(accepted.error());
    co_return kernel::success();
  }
  co_await kernel::runtime::sleep_for(kDemoPause);
  for (auto& paragraph : by_paragraphs(answer)) {
    Kind delta = Kind::TextDelta{std::move(paragraph)};
    auto written = co_await write_and_emit(id, std::move(delta));
    if (!written) {
      co_await refuse_unstored(written.error());
      co_return kernel::success();
    }
    co_await kernel::runtime::sleep_for(kDemoParagraphPause);
  }
  Kind finished_kind = Kind::TurnFinished{"Ukázkový režim"};
  auto finished = co_await write_and_emit(id, std::move(finished_kind));
  if (!finished) co_await refuse_unstored(finished.error());
  co_return kernel::success();
}

asio::awaitable<Result<void>> Server::advance_queue(ConversationId id) {
  {
    // A prompt started now would go to a dead host: it waits for the next Ready.
    auto guard = co_await agent.lock();
    if (!guard->is_alive() || guard->unavailable()) co_return kernel::success();
  }
  kernel::conversation::QueuedPrompt prompt;
  for (;;) {
    std::optional<Error> unstored;
    {
      auto guard = co_await store.lock();
      auto* c = guard->get_mut(id);
      if (!c) co_return Error("Konverzace zmizela");
      auto taken = c->take_prompt(now());
      if (!taken) co_return kernel::success();
      auto r = co_await store_and_emit(*guard, id, taken->event);
      if (r) {
        prompt = std::move(taken->prompt);
        break;
      }
      // Its acceptance is not stored, so it is not started: it leaves the
      // queue with an error to the Client rather than wait there unseen.
      if (auto* back = guard->get_mut(id)) {
        if (back->current && *back->current == taken->prompt) {
          back->current.reset();
          back->running_since.reset();
        }
        if (!back->queue.empty() && back->queue.front() == taken->prompt) back->queue.pop_front();
      }
      unstored = std::move(r).error();
    }
    co_await refuse_unstored(*unstored);
  }
  AgentOptions options;
  {
    auto guard = co_await agent_options.lock();
    options = *guard;
  }
  auto guard = co_await agent.lock();
  co_return guard->send(agent::ToAgent::Prompt{hex(id), prompt.request_id, std::move(prompt.text),
                                               std::move(prompt.attachments), prompt.plan,
                                               std::move(options.model), std::move(options.effort)});
}

}  // namespace server::session
