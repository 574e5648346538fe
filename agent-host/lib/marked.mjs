// The agent's processes, found by the marks in their environment: every
// process that Claude Code starts inherits TARVO_AGENT_RUN (one per Server
// run) and TARVO_CONVERSATION, also when it leaves the process tree (a
// server started with `cmd &`, a tool in a session of its own). Linux only;
// elsewhere nothing is found.
import { randomBytes } from "node:crypto";
import { readFileSync, readdirSync } from "node:fs";

export const RUN_MARK = "TARVO_AGENT_RUN";
export const CONVERSATION_MARK = "TARVO_CONVERSATION";
/** One value per Claude Code process, inherited by everything it starts. */
export const SESSION_MARK = "TARVO_AGENT_SESSION";

/** The mark of this run: the Server's when it gave one, else a fresh one of the host's own. */
export function runMark(env) {
  const given = env[RUN_MARK];
  return typeof given === "string" && /^[0-9A-Za-z-]{8,64}$/.test(given)
    ? given
    : `${process.pid}-${randomBytes(8).toString("hex")}`;
}

function marksOf(pid) {
  let text;
  try {
    text = readFileSync(`/proc/${pid}/environ`, "utf8");
  } catch {
    return null; // gone, or not ours to read
  }
  let run = null;
  let conversation = null;
  let session = null;
  for (const entry of text.split("\0")) {
    if (entry.startsWith(`${RUN_MARK}=`)) run = entry.slice(RUN_MARK.length + 1);
    else if (entry.startsWith(`${CONVERSATION_MARK}=`)) conversation = entry.slice(CONVERSATION_MARK.length + 1);
    else if (entry.startsWith(`${SESSION_MARK}=`)) session = entry.slice(SESSION_MARK.length + 1);
  }
  return { run, conversation, session };
}

/**
 * The processes carrying `run` (other than this one), each with its other
 * marks: a map pid → { conversation, session } (null where one is missing).
 */
export function markedProcesses(run) {
  const found = new Map();
  if (process.platform !== "linux") return found;
  let names;
  try {
    names = readdirSync("/proc");
  } catch {
    return found;
  }
  for (const name of names) {
    if (!/^\d+$/.test(name)) continue;
    const pid = Number(name);
    if (pid === process.pid) continue;
    const marks = marksOf(pid);
    if (marks?.run !== run) continue;
    const conversation = marks.conversation && /^[0-9a-f]{32}$/.test(marks.conversation) ? marks.conversation : null;
    found.set(pid, { conversation, session: marks.session });
  }
  return found;
}

/** Sends `signal` to each pid; those already gone are skipped. Returns the pids signalled. */
export function signalAll(pids, signal) {
  const hit = [];
  for (const pid of pids) {
    try {
      process.kill(pid, signal);
      hit.push(pid);
    } catch {
      // gone meanwhile
    }
  }
  return hit;
}

/**
 * Ends the marked processes that `which(pid, marks)` selects: SIGTERM,
 * then SIGKILL for those still there after `graceMs`. Resolves once none is
 * left or the second signal has gone out.
 */
export async function endMarked(run, which = () => true, graceMs = 1000) {
  const select = () => [...markedProcesses(run)].filter(([pid, c]) => which(pid, c)).map(([pid]) => pid);
  let left = signalAll(select(), "SIGTERM");
  const until = Date.now() + graceMs;
  while (left.length > 0 && Date.now() < until) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    // A process that turned into a zombie is gone as far as anyone can reach it.
    left = select().filter((pid) => !isZombie(pid));
  }
  signalAll(left, "SIGKILL");
}

function isZombie(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return true;
  }
}
