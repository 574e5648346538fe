// A stand-in for the Claude Agent SDK's `query`, loaded by the host through
// TARVO_AGENT_HOST_TEST_SDK. It yields the SDK's message shapes and calls the
// permission callback; what it does is chosen by the first word of each
// prompt. Every call it gets is appended to FAKE_SDK_LOG as a JSON line.
// As Claude Code does, it keeps the permission mode and the rules a
// permission answer adds, asks in plan mode whatever the rules say, and names
// the prompt it answers (user_message_uuid, user_message_uuids) on the first
// frames and the result; a turn of its own names none, and a prompt it takes
// up inside such a turn is named from the first frame after it on.
import { spawn } from "node:child_process";
import { appendFileSync } from "node:fs";
import { join } from "node:path";

export const version = "0.0.0-fake";

function record(event) {
  if (process.env.FAKE_SDK_LOG) appendFileSync(process.env.FAKE_SDK_LOG, JSON.stringify(event) + "\n");
}

let sessions = 0;
let listener = null; // pid of the process that the "port" scenario leaves listening

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};
/** Starts a detached listener, prints "port pid" through it and exits. */
const DAEMON = `const c = require("child_process").spawn(process.execPath, ["-e",
  "const s = require('net').createServer().listen(0, '127.0.0.1', () => console.log(s.address().port + ' ' + process.pid))"],
  { detached: true, stdio: ["ignore", "inherit", "ignore"] }); c.unref();`;
/**
 * Claude Code's stand-in: starts a tool in a session of its own, prints "its
 * pid, the tool's pid", waits. With FAKE_TOOL_STUBBORN=1 the tool ignores
 * SIGTERM, as a tool that traps it does, so only a kill ends it.
 */
const TOOL = process.env.FAKE_TOOL_STUBBORN === "1"
  ? "process.on('SIGTERM', () => {}); setInterval(() => {}, 1000)"
  : "setInterval(() => {}, 1000)";
const AGENT = `const t = require("child_process").spawn(process.execPath, ["-e", ${JSON.stringify(TOOL)}],
  { detached: true, stdio: "ignore" }); t.unref(); console.log(process.pid + " " + t.pid); setInterval(() => {}, 1000);`;

/** A queue the generator waits on: messages to yield, or the end. */
function channel() {
  const items = [];
  let wake = null;
  return {
    push(item) {
      items.push(item);
      wake?.();
      wake = null;
    },
    async take() {
      while (items.length === 0) await new Promise((resolve) => (wake = resolve));
      return items.shift();
    },
  };
}

export function query({ prompt, options }) {
  const { canUseTool, env, stderr: _stderr, ...shown } = options;
  record({ event: "query", options: shown, marked: env?.TARVO_CONVERSATION ?? null });
  const sessionId = options.resume ?? `fake-session-${process.pid}-${++sessions}`;
  const base = { session_id: sessionId, parent_tool_use_id: null };
  let interrupted = null; // resolves the running scenario's wait for an interrupt
  let closed = false;
  const out = channel();
  let messageNo = 0;
  let mode = options.permissionMode ?? "default";
  const rules = []; // allow rules added for the session
  let toolUses = 0; // Claude Code gives every tool use an id of its own
  let answering = null; // uuid of the prompt being answered; stamped on its first frames
  let stamped = new Set();
  // A background task has ended: the next input starts a turn of the agent's
  // own. "own" answers it in a turn apart; "fold" and "ask" take the prompt up
  // inside it after a tool round (a Read, or a Bash that asks first).
  let backgroundDone = null;

  const emit = (m) => {
    const stamp = answering && (m.type === "result" || !stamped.has(m.type))
      ? { user_message_uuid: answering, user_message_uuids: [answering] }
      : {};
    if (answering && m.type !== "result") stamped.add(m.type);
    out.push({ message: { ...base, uuid: `u${++messageNo}`, ...stamp, ...m } });
  };
  const streamText = (id, text) => {
    emit({ type: "stream_event", event: { type: "message_start", message: { id, role: "assistant", content: [] } } });
    emit({ type: "stream_event", event: { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } } });
    for (const piece of text.match(/.{1,6}/gs)) {
      emit({ type: "stream_event", event: { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: piece } } });
    }
    emit({ type: "stream_event", event: { type: "content_block_stop", index: 0 } });
    emit({ type: "assistant", message: { id, role: "assistant", content: [{ type: "text", text }] } });
  };
  const covered = (name, input) =>
    (mode === "acceptEdits" && (name === "Write" || name === "Edit")) ||
    rules.some((r) => r.toolName === name && (r.ruleContent === undefined || r.ruleContent === input.command));
  // With `overtake`, the permission request is made before the message that
  // starts the tool use reaches the host, as it can in the SDK.
  const useTool = async (key, name, input, output, { overtake = false } = {}) => {
    const id = `${key}-${++toolUses}`;
    const started = () =>
      emit({ type: "assistant", message: { id: `msg-${id}`, role: "assistant", content: [{ type: "tool_use", id, name, input }] } });
    if (!overtake) started();
    const controller = new AbortController();
    let answer;
    if (mode !== "plan" && (mode === "bypassPermissions" || covered(name, input))) {
      answer = { behavior: "allow", updatedInput: input };
      record({ event: "allowed", tool: name, input });
    } else {
      const extra = mode === "plan"
        ? { decisionReason: undefined, decisionReasonType: "mode" }
        : { suggestions: name === "Bash"
              ? [{ type: "addRules", rules: [{ toolName: "Bash", ruleContent: input.command }], behavior: "allow", destination: "localSettings" }]
              : [{ type: "setMode", mode: "acceptEdits", destination: "session" }],
            decisionReasonType: "other" };
      // As in the SDK, the permission request may overtake the message above.
      const asked = canUseTool(name, input, { signal: controller.signal, toolUseID: id, ...extra });
      if (overtake) started();
      answer = await asked;
      record({ event: "permission", tool: name, answer, extra });
      for (const update of answer.updatedPermissions ?? []) {
        if (update.type === "addRules") rules.push(...update.rules);
        else if (update.type === "setMode") mode = update.mode;
      }
    }
    const denied = answer.behavior !== "allow";
    emit({
      type: "user",
      message: { role: "user", content: [{ type: "tool_result", tool_use_id: id, is_error: denied,
        content: denied ? answer.message : [{ type: "text", text: output }] }] },
    });
    return !denied;
  };
  const result = (extra) =>
    emit({ type: "result", subtype: "success", is_error: false, duration_ms: 1200, num_turns: 2, result: "Hotovo.", ...extra });
  const waitForInterrupt = () => new Promise((resolve) => (interrupted = resolve));

  async function scenario(text) {
    const word = text.split(/\s/)[0];
    if (options.resume?.startsWith("missing")) {
      return result({ subtype: "error_during_execution", is_error: true, num_turns: 0,
        errors: [`No conversation found with session ID: ${options.resume}`] });
    }
    switch (word) {
      case "fail":
        streamText("m1", "Zkusím to.");
        return result({ subtype: "error_during_execution", is_error: true, errors: ["API Error: 500 overloaded"] });
      case "auth":
        emit({ type: "assistant", error: "authentication_failed",
          message: { id: "m1", role: "assistant", content: [{ type: "text", text: "Invalid API key · Please run /login" }] } });
        return result({ is_error: true, result: "Invalid API key · Please run /login" });
      case "crash":
        throw new Error("Claude Code process exited with code 1");
      case "wait":
        streamText("m1", "Pracuji…");
        await waitForInterrupt();
        return result({ subtype: "error_during_execution", is_error: true, errors: ["interrupted"] });
      case "bash": {
        streamText("m1", "Spustím testy.");
        const first = await useTool("t1", "Bash", { command: "npm test" }, "ok");
        if (first) await useTool("t2", "Bash", { command: "npm test" }, "ok again");
        if (first) await useTool("t3", "Bash", { command: "npm run build" }, "built");
        return result();
      }
      case "write": {
        const done = await useTool("w1", "Write", { file_path: join(options.cwd, "a.txt"), content: "a" }, "written");
        if (done) await useTool("w2", "Write", { file_path: join(options.cwd, "b.txt"), content: "b" }, "written");
        return result();
      }
      case "bg":
      case "bgfold":
      case "bgask":
        streamText("m1", "Spouštím na pozadí.");
        backgroundDone = { bg: "own", bgfold: "fold", bgask: "ask" }[word];
        return result();
      case "unseen": {
        // A permission request for a tool use whose start never reaches the host.
        const id = `unseen-${++toolUses}`;
        const answer = await canUseTool("Bash", { command: "ls" }, { signal: new AbortController().signal, toolUseID: id,
          suggestions: [], decisionReasonType: "other" });
        record({ event: "permission", tool: "Bash", answer });
        return result();
      }
      case "say":
        streamText("m1", `Odpověď: ${text.slice(4)}`);
        return result();
      case "port": {
        // Started as `cmd &` would be: the listener's parent ends at once, so it leaves the host's tree.
        const starter = spawn(process.execPath, ["-e", DAEMON], { env, stdio: ["ignore", "pipe", "inherit"] });
        const [port, pid] = await new Promise((resolve) =>
          starter.stdout.once("data", (d) => resolve(String(d).trim().split(" ").map(Number))));
        listener = pid;
        record({ event: "listening", port, pid });
        await waitForInterrupt();
        return result();
      }
      case "stop":
        if (listener) {
          process.kill(listener, "SIGKILL");
          while (alive(listener)) await new Promise((resolve) => setTimeout(resolve, 20));
          listener = null;
        }
        await waitForInterrupt();
        return result();
      case "tool": {
        // A long tool run by a stand-in of Claude Code, in a session of its own as Claude Code runs its tools.
        const agent = options.spawnClaudeCodeProcess({ command: process.execPath, args: ["-e", AGENT], cwd: options.cwd, env });
        const [agentPid, toolPid] = await new Promise((resolve) =>
          agent.stdout.once("data", (d) => resolve(String(d).trim().split(" ").map(Number))));
        record({ event: "tool", agentPid, toolPid });
        emit({ type: "assistant", message: { id: "m-tool", role: "assistant", content: [{ type: "tool_use", id: "tl", name: "Bash", input: { command: "sleep" } }] } });
        await waitForInterrupt();
        return result();
      }
      default: {
        // "ahoj" and anything else: text, a Read of README.md, more text.
        streamText("m1", `Ahoj! ${text}`);
        await useTool("t1", "Read", { file_path: join(options.cwd, "README.md") }, "# Projekt\nŘádek dvě");
        streamText("m3", "Hotovo.");
        return result();
      }
    }
  }

  (async () => {
    emit({ type: "system", subtype: "init", cwd: options.cwd, model: options.model ?? "default",
      permissionMode: options.permissionMode, tools: ["Read", "Bash"], claude_code_version: "0.0.0-fake" });
    try {
      for await (const message of prompt) {
        record({ event: "prompt", content: message.message.content, uuid: message.uuid ?? null });
        const text = message.message.content.find((b) => b.type === "text")?.text ?? "";
        const own = backgroundDone;
        backgroundDone = null;
        // The task's end was noticed first: a turn of the agent's own, naming no prompt.
        if (own === "own") {
          streamText("mb", "Úloha na pozadí doběhla.");
          result({ result: "Úloha na pozadí doběhla." });
        } else if (own === "ask") {
          await useTool("tb", "Bash", { command: "cat task.log" }, "hotovo", { overtake: true });
          streamText("mb", "Úloha na pozadí doběhla.");
        } else if (own === "fold") {
          streamText("mb", "Úloha na pozadí doběhla.");
          await useTool("tb", "Read", { file_path: join(options.cwd, "task.log") }, "hotovo");
        }
        answering = message.uuid ?? null;
        stamped = new Set();
        await scenario(text);
        answering = null;
        if (closed) break;
      }
      out.push({ end: true });
    } catch (e) {
      out.push({ failure: e });
    }
  })();

  const generator = (async function* () {
    for (;;) {
      const item = await out.take();
      if (item.end || closed) return;
      if (item.failure) throw item.failure;
      yield item.message;
    }
  })();
  return Object.assign(generator, {
    async interrupt() {
      record({ event: "interrupt" });
      interrupted?.();
      interrupted = null;
    },
    async setPermissionMode(newMode) {
      record({ event: "setPermissionMode", mode: newMode });
      mode = newMode;
    },
    async setModel(model) {
      record({ event: "setModel", model: model ?? null });
    },
    async applyFlagSettings(settings) {
      record({ event: "applyFlagSettings", settings });
    },
    close() {
      record({ event: "close" });
      closed = true;
      interrupted?.();
      out.push({ end: true });
    },
  });
}
