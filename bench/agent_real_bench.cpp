// A prompt through the real Claude Code (of the locked SDK version, under
// .tools/ from scripts/setup), the agent host and the built `tarvo` to a
// paired Client core, against a scripted Messages API on loopback. Per
// prompt it notes when the Client sent it, when the API sent the first byte
// of its answer and when the first text event reached the Client:
//   - total_*: prompt → first text event at the Client;
//   - api_*: prompt → the API's first byte (the way up: Server, host, Claude Code);
//   - added_*: the API's first byte → the text event (what Claude Code, the
//     host, the Server and QUIC add after the model's answer begins).
// p50/p99 in milliseconds over 100 prompts in one conversation.
//
// Run: bench_agent_real_bench. It enters a network namespace of its own with
// only `lo` (as root) and skips when it cannot, or when Claude Code is missing.
#include "bench/support/bench_main.hpp"
#include "kernel/src/client/client.hpp"
#include "kernel/tests/support/temp_dir.hpp"
#include "server/tests/support/exe.hpp"
#include "server/tests/support/messages_api.hpp"
#include "server/tests/support/netns.hpp"
#include "server/tests/support/phone.hpp"
#include "server/tests/support/web_server.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kernel::client::Command;
using kernel::client::KernelEvent;
using kernel::client::Status;
using kernel::messages::EventKind;

const fs::path kClaude = fs::path(TARVO_SOURCE_DIR) / ".tools/claude-code/package/claude";
std::string isolation;  // why the namespace could not be entered; empty inside it

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_PromptToFirstText(benchmark::State& state) {
  if (!isolation.empty()) return state.SkipWithError(("no private network namespace: " + isolation).c_str());
  if (!fs::exists(kClaude)) return state.SkipWithError("Claude Code is not installed (scripts/setup)");
  const int prompts = static_cast<int>(state.range(0));
  tarvo_test::TempDir dir("agent-real-bench");
  fs::create_directories(dir.path() / "work");
  fs::create_directories(dir.path() / "home");
  tarvo_test::MessagesApi api([](const nlohmann::json&) { return tarvo_test::ModelReply::say("Odpověď."); });
  std::map<std::string, std::string> env{{"NO_COLOR", "1"},
                                         {"HOME", (dir.path() / "home").string()},
                                         {"ANTHROPIC_BASE_URL", api.base_url()},
                                         {"ANTHROPIC_API_KEY", "sk-ant-tarvo-bench"},
                                         {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                         {"TARVO_CLAUDE", kClaude.string()}};
  auto state_dir = dir.path() / "state";
  auto port = tarvo_test::free_udp_port();
  tarvo_test::Exe server({"--state-dir", state_dir.string(), "start", "--no-upnp", "--dir", (dir.path() / "work").string(),
                          "--address", "127.0.0.1", "--port", std::to_string(port), "--pairing-address",
                          fmt::format("127.0.0.1:{}", port)},
                         dir.path(), env);
  if (!server.wait_until_catching_interrupt()) return state.SkipWithError("the Server did not start");
  auto pair = tarvo_test::run_tarvo({"--state-dir", state_dir.string(), "pair"}, dir.path(), env);
  std::string code;
  std::istringstream lines(pair.out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(kernel::messages::kPairingPrefix)) code = line;

  kernel::runtime::Runtime runtime(4);
  runtime.run();
  std::vector<double> total, up, added;
  {
    tarvo_test::Phones phones(runtime, dir.path() / "phones");
    auto& p = phones.add("bench", code);
    if (!p.events->status(Status{Status::Connected{}})) {
      state.SkipWithError("the Client did not connect");
    } else {
      auto attached = p.events->wait_get<KernelEvent::Attached>();
      auto id = attached ? attached->conversation : kernel::messages::ConversationId{};
      // The first prompt starts Claude Code: not measured.
      for (auto _ : state) {
        std::uint64_t seen = 0;
        for (int i = -1; i < prompts; ++i) {
          std::size_t before = api.requests().size();
          auto sent = Clock::now();
          phones.command(p, Command{Command::Prompt{fmt::format("dotaz {}", i), false, {}}});
          std::optional<Clock::time_point> text_at;
          std::uint64_t text_seq = 0;
          // The first text event of this prompt, then its end.
          bool ended = p.events->wait_for([&](const KernelEvent& e) {
            auto* c = e.get_if<KernelEvent::ConversationEvent>();
            if (!c || c->conversation != id || c->event.seq <= seen) return false;
            if (!text_at && c->event.kind.get_if<EventKind::TextDelta>()) {
              text_at = Clock::now();
              text_seq = c->event.seq;
            }
            return c->event.kind.get_if<EventKind::TurnFinished>() != nullptr;
          }, 60s);
          if (!ended || !text_at) {
            state.SkipWithError("a prompt got no answer");
            break;
          }
          auto requests = api.requests();
          seen = std::max(seen, text_seq);
          for (auto& e : p.events->seen())
            if (auto* c = e.get_if<KernelEvent::ConversationEvent>(); c && c->conversation == id) seen = std::max(seen, c->event.seq);
          if (i < 0 || requests.size() <= before) continue;
          auto first_byte = requests[before].first_byte;
          total.push_back(ms(*text_at - sent));
          up.push_back(ms(first_byte - sent));
          added.push_back(ms(*text_at - first_byte));
        }
      }
    }
    phones.stop();
  }
  runtime.stop();
  runtime.join();
  (void)tarvo_test::run_tarvo({"--state-dir", state_dir.string(), "stop"}, dir.path(), env);
  server.wait_exit(20s);
  auto report = [&](const char* name, std::vector<double> samples) {
    auto [p50, p99] = tarvo_bench::p50_p99(std::move(samples));
    state.counters[fmt::format("{}_p50_ms", name)] = p50;
    state.counters[fmt::format("{}_p99_ms", name)] = p99;
  };
  report("total", total);
  report("api", up);
  report("added", added);
  if (!total.empty()) {
    auto [t50, t99] = tarvo_bench::p50_p99(total);
    auto [a50, a99] = tarvo_bench::p50_p99(up);
    (void)t99;
    (void)a99;
    state.counters["total_vs_api_p50"] = a50 > 0 ? t50 / a50 : 0;
  }
}
BENCHMARK(BM_PromptToFirstText)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  isolation = tarvo_test::netns::isolate();
  return tarvo_bench::main(argc, argv, [] {});
}
