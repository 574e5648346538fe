// One conversation of the Server: one agent session, kept while the host
// lives and resumed by its session id, that runs the conversation's turns one
// after the other.
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { ErrorCode } from "./protocol.mjs";
import { CONVERSATION_MARK, RUN_MARK, SESSION_MARK, endMarked } from "./marked.mjs";
import { approvalDescription, resultText, toolDetail } from "./describe.mjs";
import { promptContent } from "./images.mjs";

/** How long an approval request waits for the Server's answer before it counts as denied. */
export const APPROVAL_EXPIRY_S = 600;
/** How long an interrupted turn may take to stop before its session is closed. */
const INTERRUPT_GRACE_MS = 15000;
/** How long a permission request waits for the message that starts its tool use. */
export const TOOL_START_WAIT_MS = 2000;
/** How long the agent's processes get after Claude Code has ended before they are killed. */
const ORPHAN_GRACE_MS = 500;
/** Claude Code's own system prompt, as in the user's terminal. */
export const SYSTEM_PROMPT = Object.freeze({ type: "preset", preset: "claude_code" });
/** The user's and the project's settings and instructions (CLAUDE.md), loaded as Claude Code loads them. */
export const SETTING_SOURCES = Object.freeze(["user", "project", "local"]);

/** The user messages of one session, handed to the SDK as its streaming input. */
export class InputQueue {
  constructor() {
    this.items = [];
    this.waiting = null;
    this.ended = false;
  }
  push(item) {
    if (this.ended) return;
    if (this.waiting) {
      this.waiting({ value: item, done: false });
      this.waiting = null;
    } else this.items.push(item);
  }
  end() {
    this.ended = true;
    if (this.waiting) this.waiting({ value: undefined, done: true });
    this.waiting = null;
  }
  [Symbol.asyncIterator]() {
    return {
      next: () => {
        if (this.items.length > 0) return Promise.resolve({ value: this.items.shift(), done: false });
        if (this.ended) return Promise.resolve({ value: undefined, done: true });
        return new Promise((resolve) => (this.waiting = resolve));
      },
      return: () => {
        this.end();
        return Promise.resolve({ value: undefined, done: true });
      },
    };
  }
}

/**
 * The uuids of the prompts a message of Claude Code answers: all those it
 * took up into its turn (`user_message_uuids`), else the one it names
 * (`user_message_uuid`); none on a frame that repeats no stamp, on a turn it
 * started itself, and from a Claude Code too old to stamp.
 */
function stampsOf(m) {
  const ids = Array.isArray(m.user_message_uuids) ? m.user_message_uuids.filter((u) => typeof u === "string") : [];
  if (typeof m.user_message_uuid === "string" && !ids.includes(m.user_message_uuid)) ids.push(m.user_message_uuid);
  return ids;
}

function turnSummary(result) {
  const seconds = Math.max(0, Math.round((result.duration_ms ?? 0) / 1000));
  return `Hotovo za ${seconds} s (kroků: ${result.num_turns ?? 0})`;
}

function resultError(result) {
  const errors = Array.isArray(result.errors) ? result.errors.filter((e) => typeof e === "string" && e) : [];
  if (errors.length > 0) return errors.join("; ");
  if (typeof result.result === "string" && result.result) return result.result;
  return `Claude Code skončil s chybou (${result.subtype ?? "neznámou"})`;
}

export class Conversation {
  /**
   * `host` gives what every conversation shares: `query` (the SDK's), `tool`,
   * `cwd`, `send`, `warn`, `sessions`, `approvals`, `noApprovals` and
   * `unavailable(reason)`.
   */
  constructor(host, id) {
    this.host = host;
    this.id = id;
    this.query = null; // the live SDK query
    this.input = null; // its streaming input
    this.options = null; // model and effort it runs with
    this.resumed = false; // it continues a stored session
    this.turns = []; // the running turn first, then prompts waiting for it
    this.active = null; // the turn Claude Code is answering now: a prompt's or one it started itself
    this.grantedMode = null; // a permission mode the user allowed for the rest of the session
    this.stamping = false; // the live session names the prompt each answer belongs to
    // Open tool uses only: an entry goes with the tool's result or its turn's end.
    this.toolTurns = new Map(); // tool use id → the turn whose answer started it
    this.toolWaits = new Map(); // tool use id → a permission request waiting for its start
    this.chain = Promise.resolve();
  }

  /** Takes a prompt; turns run one after the other. */
  prompt(message) {
    const turn = Conversation.newTurn(message);
    this.turns.push(turn);
    this.chain = this.chain.then(() => this.run(turn));
  }

  /** A turn's state; `message` is null for a turn the agent starts itself. */
  static newTurn(message) {
    const turn = {
      message,
      uuid: message ? randomUUID() : null, // Claude Code echoes it on the frames and the result of its answer
      query: null,
      interrupted: false,
      done: false,
      retried: false,
      output: false, // the agent has answered anything in this turn
      approvals: new Set(),
      tools: new Map(), // open tool uses: id → name
      streamed: new Set(), // assistant message ids whose text came as deltas
      message_id: null,
      textSent: false,
      announced: false, // a turn of the agent's own: the Server was told it began
      authFailed: null,
      watchdog: null,
    };
    turn.finished = new Promise((resolve) => (turn.resolveFinished = resolve));
    return turn;
  }

  async run(turn) {
    try {
      await this.start(turn);
    } catch (e) {
      this.finish(turn, { error: e.message });
    }
    await turn.finished;
  }

  async start(turn) {
    if (turn.interrupted) return this.finish(turn, {});
    const { text, attachments, plan = false, model = "", effort = "" } = turn.message;
    const content = await promptContent(text, attachments);
    await this.ensureQuery({ plan, model, effort });
    if (turn.interrupted) return this.finish(turn, {});
    turn.query = this.query;
    this.input.push({ type: "user", message: { role: "user", content }, parent_tool_use_id: null, uuid: turn.uuid });
    this.host.ports?.poke();
  }

  permissionMode(plan) {
    return plan ? "plan" : this.host.noApprovals ? "bypassPermissions" : this.grantedMode ?? "default";
  }

  /** A session running with the prompt's options: the live one, changed where it can be, or a new one. */
  async ensureQuery(wanted) {
    if (this.query) {
      const q = this.query;
      try {
        // The mode is set for every prompt: the agent can leave plan mode on its own.
        await q.setPermissionMode(this.permissionMode(wanted.plan));
        if (wanted.model !== this.options.model) await q.setModel(wanted.model || undefined);
        if (wanted.effort !== this.options.effort) await q.applyFlagSettings({ effortLevel: wanted.effort || null });
        this.options = wanted;
        return;
      } catch (e) {
        this.host.warn(`konverzace ${this.id}: nastavení sezení selhalo (${e.message}), spouštím ho znovu`);
        this.closeQuery();
      }
    }
    const resume = this.host.sessions.get(this.id);
    const options = {
      cwd: this.host.cwd,
      pathToClaudeCodeExecutable: this.host.tool,
      includePartialMessages: true,
      systemPrompt: SYSTEM_PROMPT,
      settingSources: [...SETTING_SOURCES],
      permissionMode: this.permissionMode(wanted.plan),
      canUseTool: (name, input, extra) => this.canUseTool(name, input, extra),
      // Marks the agent's processes, so the port watch knows whose ports it
      // sees and the host's end reaches every one of them.
      env: { ...process.env, [RUN_MARK]: this.host.run, [CONVERSATION_MARK]: this.id },
      spawnClaudeCodeProcess: (spawnOptions) => this.spawnClaudeCode(spawnOptions),
      stderr: (data) => this.host.warn(String(data).trimEnd()),
    };
    if (this.host.noApprovals) options.allowDangerouslySkipPermissions = true;
    if (wanted.model) options.model = wanted.model;
    if (wanted.effort) options.effort = wanted.effort;
    if (resume) options.resume = resume;
    this.input = new InputQueue();
    this.grantedMode = null;
    const q = this.host.query({ prompt: this.input, options });
    this.query = q;
    this.active = null;
    this.stamping = false;
    this.options = wanted;
    this.resumed = Boolean(resume);
    this.consume(q);
  }

  /**
   * Starts Claude Code in a process group of its own. When it ends, however
   * it ends, its group and every process it started that is still there
   * (its tools run in sessions of their own) are ended too.
   */
  spawnClaudeCode({ command, args, cwd, env, signal }) {
    const session = randomUUID();
    const child = spawn(command, args, {
      cwd, env: { ...env, [SESSION_MARK]: session }, signal, stdio: ["pipe", "pipe", "pipe"], detached: true });
    child.stderr.on("data", (data) => this.host.warn(String(data).trimEnd()));
    child.once("exit", () => {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        // the group is gone already
      }
      endMarked(this.host.run, (_pid, marks) => marks.session === session, ORPHAN_GRACE_MS)
        .catch((e) => this.host.warn(`konverzace ${this.id}: ukončení nástrojů selhalo: ${e.message}`));
    });
    return child;
  }

  closeQuery() {
    const q = this.query;
    if (!q) return;
    this.query = null;
    this.input?.end();
    this.input = null;
    try {
      q.close?.();
    } catch (e) {
      this.host.warn(`konverzace ${this.id}: zavření sezení selhalo: ${e.message}`);
    }
  }

  async consume(q) {
    let failure = "Claude Code skončil uprostřed práce";
    try {
      for await (const message of q) this.onMessage(q, message);
    } catch (e) {
      failure = `Claude Code selhal: ${e.message}`;
    }
    if (this.query === q) {
      this.query = null;
      this.input?.end();
      this.input = null;
    }
    if (this.active && !this.active.message && !this.active.done) this.finishOwn(this.active);
    const turn = this.turns[0];
    if (turn && turn.query === q && !turn.done) this.finish(turn, { error: failure });
  }

  send(message) {
    this.host.send({ ...message, conversation: this.id });
  }

  /**
   * The Server frames a turn the agent started itself by notes of its own:
   * told before the turn's first output, and again at its end.
   */
  announce(turn) {
    if (turn.message || turn.announced) return;
    turn.announced = true;
    this.send({ type: "own_turn", ended: false });
  }

  text(turn, text, newBlock) {
    if (text === "") return;
    this.announce(turn);
    // Text blocks on both sides of a tool use are paragraphs of their own.
    this.send({ type: "text", text: newBlock && turn.textSent ? `\n\n${text}` : text });
    turn.textSent = true;
    turn.output = true;
  }

  onMessage(q, m) {
    if (m?.type === "system" && m.subtype === "init" && m.session_id) this.host.sessions.set(this.id, m.session_id);
    if (q !== this.query) return;
    // What subagents do shows as the one tool use that started them.
    if (m.parent_tool_use_id) return;
    switch (m.type) {
      case "stream_event": {
        const turn = this.answering(m);
        return turn && this.onStreamEvent(turn, m.event ?? {});
      }
      case "assistant": {
        const turn = this.answering(m);
        return turn && this.onAssistant(turn, m);
      }
      case "user": {
        // A user message without tool results (the echo of a prompt) starts nothing.
        const content = m.message?.content;
        if (!Array.isArray(content) || !content.some((b) => b?.type === "tool_result")) return;
        const turn = this.answering(m);
        return turn && this.onToolResults(turn, content);
      }
      case "result": {
        if (m.session_id) this.host.sessions.set(this.id, m.session_id);
        const turn = this.answered(m);
        // A prompt folded into the agent's own turn ends that turn with its own.
        if (turn?.message && this.active && !this.active.message && !this.active.done) this.finishOwn(this.active);
        this.active = null;
        if (turn) this.finish(turn, { result: m });
      }
    }
  }

  /** The prompt turn whose uuid a message names, if any. */
  promptTurn(m) {
    const ids = stampsOf(m);
    if (ids.length === 0) return null;
    this.stamping = true;
    return this.turns.find((t) => !t.done && t.query === this.query && ids.includes(t.uuid)) ?? null;
  }

  /**
   * The turn a frame of Claude Code's answer belongs to. A frame naming a
   * prompt binds the answer to that prompt; the first frame of an answer
   * that names none is a turn the agent started itself (a background task
   * ended, for instance), which must not take a prompt's place.
   */
  answering(m) {
    const named = this.promptTurn(m);
    if (named) {
      // Claude Code took the prompt up inside its own turn: that turn ends
      // here, and what follows is the prompt's answer.
      if (this.active && this.active !== named && !this.active.message && !this.active.done) this.finishOwn(this.active);
      this.active = named;
    } else if (!this.active || this.active.done) {
      // A Claude Code that names no prompts answers them in order.
      const oldest = this.stamping ? null : this.turns.find((t) => !t.done && t.query === this.query);
      this.active = oldest ?? Conversation.newTurn(null);
    }
    return this.active;
  }

  /** The turn a result ends: the prompt it names, else the answer under way, else the oldest sent prompt. */
  answered(m) {
    const named = this.promptTurn(m);
    if (named) return named;
    const stamped = stampsOf(m).length > 0;
    if (this.active && !this.active.done) return stamped && this.active.message ? null : this.active;
    // A result before any frame (a failure at the start) ends the prompt it followed.
    if (stamped) return null;
    return this.turns.find((t) => !t.done && t.query === this.query) ?? null;
  }

  onStreamEvent(turn, event) {
    if (event.type === "message_start") turn.message_id = event.message?.id ?? null;
    else if (event.type === "content_block_start" && event.content_block?.type === "text") turn.newBlock = true;
    else if (event.type === "content_block_delta" && event.delta?.type === "text_delta") {
      if (turn.message_id) turn.streamed.add(turn.message_id);
      this.text(turn, String(event.delta.text ?? ""), turn.newBlock);
      turn.newBlock = false;
    }
  }

  onAssistant(turn, m) {
    const message = m.message ?? {};
    if (m.error === "authentication_failed") turn.authFailed = true;
    const streamed = message.id && turn.streamed.has(message.id);
    for (const block of Array.isArray(message.content) ? message.content : []) {
      if (block?.type === "text" && !streamed) this.text(turn, String(block.text ?? ""), true);
      else if (block?.type === "tool_use") {
        const name = String(block.name ?? "");
        this.announce(turn);
        turn.tools.set(block.id, name);
        this.toolTurns.set(block.id, turn);
        turn.output = true;
        this.send({ type: "tool_start", name, detail: toolDetail(name, block.input, this.host.cwd) });
        this.toolWaits.get(block.id)?.();
        this.toolWaits.delete(block.id);
        // In plan mode the plan itself travels in the tool's input.
        if (name === "ExitPlanMode" && typeof block.input?.plan === "string") this.text(turn, block.input.plan, true);
      }
    }
  }

  onToolResults(turn, content) {
    for (const block of Array.isArray(content) ? content : []) {
      if (block?.type !== "tool_result") continue;
      // A result belongs to the turn that started its tool, whichever answers now.
      const owner = this.toolTurns.get(block.tool_use_id) ?? turn;
      this.toolTurns.delete(block.tool_use_id);
      if (!owner.tools.has(block.tool_use_id)) continue;
      owner.tools.delete(block.tool_use_id);
      this.send({ type: "tool_end", exit_code: block.is_error ? 1 : 0, output: resultText(block.content) });
    }
  }

  /** Ends the running turn: with the SDK's result, with an error text, or (interrupted) with nothing. */
  finish(turn, { result, error }) {
    if (turn.done) return;
    if (!turn.message) return this.finishOwn(turn);
    this.forgetTools(turn);
    const failed = error !== undefined || (result && (result.subtype !== "success" || result.is_error));
    const why = failed ? error ?? resultError(result) : "";
    // A stored session whose transcript is gone must not cost the prompt; any
    // other failure keeps the session, so its context is not thrown away.
    if (failed && this.resumed && !turn.output && !turn.retried && !turn.interrupted && /No conversation found/i.test(why)) {
      this.host.warn(`konverzace ${this.id}: sezení nejde obnovit (${why}), začínám nové`);
      turn.retried = true;
      this.host.sessions.delete(this.id);
      this.closeQuery();
      turn.query = null;
      this.start(turn).catch((e) => this.finish(turn, { error: e.message }));
      return;
    }
    turn.done = true;
    clearTimeout(turn.watchdog);
    if (this.active === turn) this.active = null;
    if (this.turns[0] === turn) this.turns.shift();
    else this.turns = this.turns.filter((t) => t !== turn);
    for (const id of turn.approvals) this.host.approvals.withdraw(id, "Tah skončil.");
    for (const _ of turn.tools.keys()) this.send({ type: "tool_end", exit_code: 1, output: "" });
    turn.tools.clear();
    if (turn.interrupted) this.send({ type: "interrupted" });
    else if (turn.authFailed) {
      this.host.unavailable(
        "Claude Code odmítl přihlášení (authentication_failed). Spusť `claude auth login` a Server restartuj.");
    } else if (!failed) this.send({ type: "turn_end", summary: turnSummary(result) });
    else this.send({ type: "error", code: ErrorCode.AgentFailed, description: why });
    turn.resolveFinished();
  }

  /**
   * Ends a turn the agent started itself: its text and tools are in the
   * conversation already; no prompt was waiting for it, so it ends nothing
   * on the Server's side.
   */
  finishOwn(turn) {
    turn.done = true;
    this.forgetTools(turn);
    if (this.active === turn) this.active = null;
    for (const id of turn.approvals) this.host.approvals.withdraw(id, "Tah skončil.");
    for (const _ of turn.tools.keys()) this.send({ type: "tool_end", exit_code: 1, output: "" });
    turn.tools.clear();
    if (turn.announced) this.send({ type: "own_turn", ended: true });
    turn.resolveFinished();
  }

  forgetTools(turn) {
    for (const id of turn.tools.keys()) this.toolTurns.delete(id);
  }

  /** Stops the running turn; false when no turn runs. */
  interrupt() {
    const turn = this.turns[0];
    if (!turn || turn.done || turn.interrupted) return false;
    turn.interrupted = true;
    for (const id of turn.approvals) this.host.approvals.withdraw(id, "Uživatel tah přerušil.", true);
    if (turn.query) {
      const q = turn.query;
      Promise.resolve()
        .then(() => q.interrupt())
        .catch((e) => this.host.warn(`konverzace ${this.id}: přerušení selhalo: ${e.message}`));
      turn.watchdog = setTimeout(() => {
        this.host.warn(`konverzace ${this.id}: Claude Code se nezastavil včas, ukončuji sezení`);
        if (this.query === q) this.closeQuery();
        this.finish(turn, {});
      }, INTERRUPT_GRACE_MS);
    }
    return true;
  }

  /**
   * The permission request can overtake the message that starts its tool use;
   * the Server is to see the tool start first. Waits a little for it.
   */
  toolStarted(toolUseID) {
    if (!toolUseID || this.toolTurns.has(toolUseID)) return Promise.resolve();
    return new Promise((resolve) => {
      const started = () => {
        clearTimeout(timer);
        resolve();
      };
      const timer = setTimeout(() => {
        if (this.toolWaits.get(toolUseID) === started) this.toolWaits.delete(toolUseID);
        resolve();
      }, TOOL_START_WAIT_MS);
      this.toolWaits.set(toolUseID, started);
    });
  }

  /** The SDK's permission callback: asks the Server unless approvals are off or the tool is allowed already. */
  async canUseTool(name, input, { signal, toolUseID, agentID, suggestions, decisionReasonType } = {}) {
    const allow = { behavior: "allow", updatedInput: input };
    // A request because of the permission mode (plan mode) is the user's to
    // answer, whatever was allowed before.
    const byMode = decisionReasonType === "mode";
    if (this.host.noApprovals && !byMode) return allow;
    const interrupted = { behavior: "deny", message: "Tah byl přerušen.", interrupt: true };
    // A subagent's tool uses are not reported, so there is nothing to wait for.
    if (!agentID) await this.toolStarted(toolUseID);
    // The request belongs to the turn whose answer started the tool; only
    // without that (a subagent's tool) to the answer under way.
    const turn = this.toolTurns.get(toolUseID) ?? (this.active && !this.active.done ? this.active : this.turns[0]);
    if (!turn || turn.done || turn.interrupted) return interrupted;
    return new Promise((resolve) => {
      const id = this.host.approvals.open((answer) => {
        turn.approvals.delete(id);
        signal?.removeEventListener?.("abort", onAbort);
        if (answer.allow) {
          // Remembered is exactly what Claude Code proposed, scoped as it
          // scoped it; Claude Code applies it and asks no more where it covers.
          const remembered = answer.remember && !byMode && Array.isArray(suggestions) ? suggestions : [];
          for (const update of remembered) if (update?.type === "setMode" && update.destination === "session") this.grantedMode = update.mode;
          resolve(remembered.length > 0 ? { ...allow, updatedPermissions: remembered } : allow);
        } else {
          resolve({ behavior: "deny", message: answer.message ?? "Uživatel akci zamítl.", interrupt: answer.interrupt ?? false });
        }
      }, APPROVAL_EXPIRY_S);
      const onAbort = () => this.host.approvals.withdraw(id, "Požadavek zrušen.");
      signal?.addEventListener?.("abort", onAbort, { once: true });
      turn.approvals.add(id);
      this.announce(turn);
      this.send({
        type: "approval_request",
        approval_id: id,
        description: approvalDescription(name, input, this.host.cwd),
        expires_in_s: APPROVAL_EXPIRY_S,
      });
    });
  }

  /** Ends the session; its turns are left unanswered, as the host is going away. */
  close() {
    for (const turn of this.turns) for (const id of turn.approvals) this.host.approvals.withdraw(id, "Hostitel končí.", true);
    this.closeQuery();
  }
}
