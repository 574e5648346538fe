// Watches for TCP ports that the agent's processes start or stop listening on,
// so that the phone's Preview learns them. Linux only: the listening sockets
// come from /proc/net/tcp{,6}, their owners and conversations from the marks
// in the processes' environment (marked.mjs).
import { readFileSync, readdirSync, readlinkSync } from "node:fs";
import { markedProcesses } from "./marked.mjs";

const LISTEN = "0A";

/** Listening sockets by inode: their local port. */
export function listeningSockets(tables = ["/proc/net/tcp", "/proc/net/tcp6"]) {
  const sockets = new Map();
  for (const table of tables) {
    let text;
    try {
      text = readFileSync(table, "utf8");
    } catch {
      continue;
    }
    for (const line of text.split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || f[3] !== LISTEN) continue;
      const port = parseInt(f[1].split(":").pop(), 16);
      if (Number.isInteger(port) && port > 0) sockets.set(f[9], port);
    }
  }
  return sockets;
}

function socketInodes(pid) {
  const inodes = [];
  let fds;
  try {
    fds = readdirSync(`/proc/${pid}/fd`);
  } catch {
    return inodes;
  }
  for (const fd of fds) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.push(m[1]);
    } catch {
      // closed meanwhile
    }
  }
  return inodes;
}

/**
 * The ports each conversation's processes listen on now: a set of
 * "conversation port" keys. The processes are those marked with `run`,
 * wherever they sit in the process tree (`cmd &` leaves it).
 */
export function agentPorts(run, { sockets = listeningSockets(), processes = markedProcesses } = {}) {
  const found = new Set();
  if (sockets.size === 0) return found;
  for (const [pid, { conversation }] of processes(run)) {
    if (!conversation) continue;
    for (const inode of socketInodes(pid)) {
      if (sockets.has(inode)) found.add(`${conversation} ${sockets.get(inode)}`);
    }
  }
  return found;
}

/**
 * Looks every `intervalMs` while `active()` holds or a reported port is still
 * open, and sends `port` for each change. `poke()` starts it after a pause.
 */
export class PortWatch {
  constructor({ send, active, run, warn = () => {}, intervalMs = 1000, scan = () => agentPorts(run) }) {
    this.send = send;
    this.active = active;
    this.warn = warn;
    this.intervalMs = intervalMs;
    this.scan = scan;
    this.known = new Set();
    this.timer = null;
    this.enabled = process.platform === "linux";
  }

  poke() {
    if (!this.enabled || this.timer) return;
    this.timer = setTimeout(() => this.tick(), this.intervalMs);
    this.timer.unref?.();
  }

  tick() {
    this.timer = null;
    let now;
    try {
      now = this.scan();
    } catch (e) {
      this.warn(`sledování portů selhalo: ${e.message}`);
      now = this.known;
    }
    for (const key of now) if (!this.known.has(key)) this.report(key, true);
    for (const key of this.known) if (!now.has(key)) this.report(key, false);
    this.known = now;
    if (this.active() || this.known.size > 0) this.poke();
  }

  report(key, opened) {
    const [conversation, port] = key.split(" ");
    this.send({ type: "port", conversation, port: Number(port), opened });
  }

  stop() {
    clearTimeout(this.timer);
    this.timer = null;
    this.enabled = false;
  }
}
