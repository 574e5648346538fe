// The host: loads the SDK, finds the agent tool, then answers the Server's
// messages, one conversation session per conversation id.
import { readFileSync } from "node:fs";
import { Approvals } from "./approvals.mjs";
import { Conversation } from "./conversation.mjs";
import { ErrorCode, invalidField, readLines } from "./protocol.mjs";
import { PortWatch } from "./ports.mjs";
import { endMarked, runMark } from "./marked.mjs";
import { loadSdk } from "./sdk.mjs";
import { SessionStore } from "./sessions.mjs";
import { findTool, loginProblem } from "./tool.mjs";

export const HOST_VERSION = JSON.parse(readFileSync(new URL("../package.json", import.meta.url), "utf8")).version;
/** How long Claude Code and the agent's processes get to end after `shutdown` before they are killed. */
export const SHUTDOWN_GRACE_MS = 1000;

/**
 * Runs the host on `input` (the Server's messages) and `send` (the one writer
 * of its lines). `exit(code)` is called once, at `shutdown`, at the end of
 * the input or at `host.end(code)`. Returns the host object, for tests, the
 * port watch and the signals that end it.
 */
export function runHost({ args, env, cwd, input, send, warn, exit }) {
  const host = {
    send,
    warn,
    cwd,
    noApprovals: env.TARVO_NO_APPROVALS === "1",
    // Marks every process the agent starts, so none is missed at the end.
    run: runMark(env),
    approvals: new Approvals(),
    sessions: new SessionStore(env.TARVO_STATE_DIR, warn),
    conversations: new Map(),
    reason: null, // why the agent cannot work, once known
    query: null,
    tool: null,
    unavailable(reason) {
      if (host.reason === reason) return;
      host.reason = reason;
      send({ type: "unavailable", reason });
    },
  };

  host.ports = new PortWatch({
    send,
    warn,
    run: host.run,
    active: () => [...host.conversations.values()].some((c) => c.turns.length > 0),
  });

  // The agent's processes end with the host: Claude Code is asked to stop
  // (its input ends), then whatever still carries the run's mark is
  // terminated, and killed after a grace; only then does the host exit.
  let ended = false;
  const end = (code) => {
    if (ended) return;
    ended = true;
    host.ports.stop();
    for (const conversation of host.conversations.values()) conversation.close();
    endMarked(host.run, () => true, SHUTDOWN_GRACE_MS)
      .catch((e) => warn(`ukončení procesů Agenta selhalo: ${e.message}`))
      .finally(() => exit(code));
  };
  host.end = end;

  const handle = (message) => {
    const bad = invalidField(message);
    if (bad) {
      warn(`zpráva ${message.type} má neplatné pole ${bad}`);
      if (message.type === "prompt") {
        send({ type: "error", conversation: typeof message.conversation === "string" ? message.conversation : "",
          code: ErrorCode.ProtocolViolation, description: `prompt s neplatným polem ${bad}` });
      }
      return;
    }
    switch (message.type) {
      case "prompt": {
        if (host.reason) {
          send({ type: "error", conversation: message.conversation, code: ErrorCode.AgentUnavailable, description: host.reason });
          return;
        }
        let conversation = host.conversations.get(message.conversation);
        if (!conversation) {
          conversation = new Conversation(host, message.conversation);
          host.conversations.set(message.conversation, conversation);
        }
        conversation.prompt(message);
        return;
      }
      case "approval":
        if (!host.approvals.answer(message.approval_id, message.allow, message.remember === true))
          warn(`schválení ${message.approval_id} nikdo nečeká`);
        return;
      case "interrupt":
        if (!host.conversations.get(message.conversation)?.interrupt())
          warn(`konverzace ${message.conversation} nemá běžící tah k přerušení`);
        return;
      case "shutdown":
        end(0);
        return;
      default:
        warn(`neznámá zpráva ${message.type}`);
    }
  };

  // Messages that arrive while the host starts wait for it, in order.
  let started = false;
  const early = [];
  readLines(input, {
    onMessage: (message) => (started ? handle(message) : early.push(message)),
    onBadLine: (line, why) => warn(`nesrozumitelný řádek (${why}): ${line}`),
    onEnd: () => end(0),
  });

  host.ready = (async () => {
    const sdk = await loadSdk(env);
    if (sdk.reason) return host.unavailable(sdk.reason);
    host.query = sdk.query;
    const tool = findTool(args, env);
    if (tool.reason) return host.unavailable(tool.reason);
    host.tool = tool.path;
    const problem = await loginProblem(tool.path, cwd);
    if (problem) return host.unavailable(problem);
    send({ type: "ready", version: `tarvo-agent-host ${HOST_VERSION} (claude-agent-sdk ${sdk.version}; ${tool.path})` });
  })()
    .catch((e) => host.unavailable(`hostitel Agenta selhal při startu: ${e.message}`))
    .finally(() => {
      started = true;
      for (const message of early.splice(0)) if (!ended) handle(message);
    });
  return host;
}
