// A stand-in for the Claude Agent SDK's `query`, loaded by the host through
// TARVO_AGENT_HOST_TEST_SDK. It yields the SDK's message shapes and calls the
// permission callback; what it does is chosen by the first word of each
// prompt. Every call it gets is appended to FAKE_SDK_LOG as a JSON line.
import { spawn } from "node:child_process";
import { appendFileSync } from "node:fs";
import { join } from "node:path";

export const version = "0.0.0-fake";

function record(event) {
  if (process.env.FAKE_SDK_LOG) appendFileSync(process.env.FAKE_SDK_LOG, JSON.stringify(event) + "\n");
}

let sessions = 0;
let listener = null; // the child that the "port" scenario leaves listening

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

  const emit = (m) => out.push({ message: { ...base, uuid: `u${++messageNo}`, ...m } });
  const streamText = (id, text) => {
    emit({ type: "stream_event", event: { type: "message_start", message: { id, role: "assistant", content: [] } } });
    emit({ type: "stream_event", event: { type: "content_block_start", index: 0, content_block: { type: "text", text: "" } } });
    for (const piece of text.match(/.{1,6}/gs)) {
      emit({ type: "stream_event", event: { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: piece } } });
    }
    emit({ type: "stream_event", event: { type: "content_block_stop", index: 0 } });
    emit({ type: "assistant", message: { id, role: "assistant", content: [{ type: "text", text }] } });
  };
  const useTool = async (id, name, input, output) => {
    emit({ type: "assistant", message: { id: `msg-${id}`, role: "assistant", content: [{ type: "tool_use", id, name, input }] } });
    const controller = new AbortController();
    // As in the SDK, the permission request may overtake the message above.
    const answer = await canUseTool(name, input, { signal: controller.signal, suggestions: [], toolUseID: id });
    record({ event: "permission", tool: name, answer });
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
        const first = await useTool("t1", "Bash", { command: "npm test\nnpm run lint" }, "ok");
        if (first) await useTool("t2", "Bash", { command: "npm run build" }, "built");
        return result();
      }
      case "port": {
        listener = spawn(process.execPath, ["-e",
          "const s=require('net').createServer().listen(0,'127.0.0.1',()=>console.log(s.address().port))"], {
          env, stdio: ["ignore", "pipe", "inherit"] });
        const port = await new Promise((resolve) => listener.stdout.once("data", (d) => resolve(Number(String(d)))));
        record({ event: "listening", port });
        await waitForInterrupt();
        return result();
      }
      case "stop":
        if (listener) {
          const gone = new Promise((resolve) => listener.once("exit", resolve));
          listener.kill();
          await gone;
          listener = null;
        }
        await waitForInterrupt();
        return result();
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
        record({ event: "prompt", content: message.message.content });
        const text = message.message.content.find((b) => b.type === "text")?.text ?? "";
        await scenario(text);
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
    async setPermissionMode(mode) {
      record({ event: "setPermissionMode", mode });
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
