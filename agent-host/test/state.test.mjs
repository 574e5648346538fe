// The host's own state lives as long as what it serves: a turn, an open tool
// use, a waiting approval. Turns run in this process, with the fake SDK, so
// the host's structures can be looked at between them.
import assert from "node:assert/strict";
import { PassThrough } from "node:stream";
import { test } from "node:test";
import * as approvals from "../lib/approvals.mjs";
import * as conversation from "../lib/conversation.mjs";
import * as ports from "../lib/ports.mjs";
import * as sessions from "../lib/sessions.mjs";
import { runHost } from "../lib/host.mjs";
import { CONV, FAKE_SDK, FAKE_TOOL, tempDir } from "./support.mjs";

const LIMIT_MS = 20000;
const ownClasses = new Set(
  [approvals, conversation, ports, sessions].flatMap((m) => Object.values(m)).filter((v) => typeof v === "function"));

/**
 * Entries of every map, set and array reachable from the host through plain
 * objects and the host's own classes; timers, promises and the SDK's objects
 * are not the host's state and are not entered.
 */
function entries(root) {
  const seen = new Set();
  let count = 0;
  const visit = (v) => {
    if (v === null || typeof v !== "object" || seen.has(v)) return;
    seen.add(v);
    if (v instanceof Map) {
      count += v.size;
      for (const [key, value] of v) visit(key), visit(value);
      return;
    }
    if (v instanceof Set) {
      count += v.size;
      for (const value of v) visit(value);
      return;
    }
    if (Array.isArray(v)) count += v.length;
    const proto = Object.getPrototypeOf(v);
    if (!Array.isArray(v) && proto !== Object.prototype && proto !== null && !ownClasses.has(v.constructor)) return;
    for (const value of Object.values(v)) visit(value);
  };
  visit(root);
  return count;
}

/** A host in this process; `until(type)` waits for the next message of that type. */
async function inProcessHost(cwd) {
  const input = new PassThrough();
  const messages = [];
  let wake = null;
  let exited = null;
  const exit = new Promise((resolve) => (exited = resolve));
  const host = runHost({
    args: [],
    env: { ...process.env, TARVO_AGENT_HOST_TEST_SDK: FAKE_SDK, TARVO_CLAUDE: FAKE_TOOL, TARVO_NO_APPROVALS: "0",
      TARVO_STATE_DIR: "" },
    cwd,
    input,
    send: (m) => {
      // Every approval is granted for this once, so each round asks again.
      if (m.type === "approval_request") write({ type: "approval", approval_id: m.approval_id, allow: true, remember: false });
      messages.push(m);
      wake?.();
    },
    warn: () => {},
    exit: () => exited(),
  });
  const write = (m) => input.write(JSON.stringify(m) + "\n");
  const until = async (type) => {
    const limit = Date.now() + LIMIT_MS;
    for (;;) {
      const at = messages.findIndex((m) => m.type === type);
      if (at >= 0) return messages.splice(0, at + 1).at(-1);
      assert.ok(Date.now() < limit, `no ${type} in time`);
      await new Promise((resolve) => {
        wake = resolve;
        setTimeout(resolve, 100).unref();
      });
    }
  };
  await host.ready;
  await until("ready");
  return {
    host,
    prompt: (text) => write({ type: "prompt", conversation: CONV, request_id: 1, text, attachments: [], plan: false }),
    interrupt: () => write({ type: "interrupt", conversation: CONV }),
    until,
    end: () => {
      input.end();
      return exit;
    },
  };
}

/** One round of what a conversation goes through: tools, approvals, turns of the agent's own, a failure, an interrupt. */
async function round(h, { unseen = false } = {}) {
  for (const [text, end] of [["ahoj", "turn_end"], ["bash", "turn_end"], ["bg", "turn_end"], ["say jedna", "turn_end"],
    ["bgask", "turn_end"], ["say dva", "turn_end"], ["bgfold", "turn_end"], ["ahoj", "turn_end"], ["fail", "error"]]) {
    h.prompt(text);
    await h.until(end);
  }
  h.prompt("wait");
  await h.until("text");
  h.interrupt();
  await h.until("interrupted");
  if (unseen) {
    h.prompt("unseen");
    await h.until("turn_end");
  }
}

test("nothing the host keeps grows with the turns of a conversation", async () => {
  const work = tempDir();
  const h = await inProcessHost(work.dir);
  try {
    // One round first: the session, its options and the stored session id are there from then on.
    await round(h, { unseen: true });
    const conv = h.host.conversations.get(CONV);
    const after = () => ({ entries: entries(h.host), turns: conv.turns.length, active: conv.active, tools: conv.toolTurns.size,
      waits: conv.toolWaits.size, approvals: h.host.approvals.waiting.size });
    const first = after();
    assert.deepEqual({ ...first, entries: 0 }, { entries: 0, turns: 0, active: null, tools: 0, waits: 0, approvals: 0 });
    for (let i = 0; i < 40; i++) await round(h);
    assert.deepEqual(after(), first);
  } finally {
    await h.end();
    work.remove();
  }
});
