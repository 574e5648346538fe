// Watches for TCP ports that the agent's processes start or stop listening on,
// so that the phone's Preview learns them. Linux only: the listening sockets
// come from /proc/net/tcp{,6}, their owners from the process tree below the
// host, and the conversation from TARVO_CONVERSATION in the environment of the
// agent process (a child of the host) they descend from.
import { readFileSync, readdirSync, readlinkSync } from "node:fs";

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

/** Parent of every process: pid → ppid. */
function processTree() {
  const parents = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      // The command name may hold spaces and parentheses: the fields start after the last ")".
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parents.set(Number(name), ppid);
    } catch {
      // gone meanwhile
    }
  }
  return parents;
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

function conversationOf(pid) {
  try {
    const env = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
    const entry = env.find((e) => e.startsWith("TARVO_CONVERSATION="));
    const id = entry?.slice("TARVO_CONVERSATION=".length);
    return id && /^[0-9a-f]{32}$/.test(id) ? id : null;
  } catch {
    return null;
  }
}

/** The ports each conversation's processes listen on now: a set of "conversation port" keys. */
export function agentPorts(root = process.pid) {
  const sockets = listeningSockets();
  const found = new Set();
  if (sockets.size === 0) return found;
  const parents = processTree();
  const children = new Map();
  for (const [pid, ppid] of parents) {
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(pid);
  }
  // Walk down from each agent process (a child of the host) with its conversation.
  for (const top of children.get(root) ?? []) {
    const conversation = conversationOf(top);
    if (!conversation) continue;
    const todo = [top];
    while (todo.length > 0) {
      const pid = todo.pop();
      for (const inode of socketInodes(pid)) {
        if (sockets.has(inode)) found.add(`${conversation} ${sockets.get(inode)}`);
      }
      todo.push(...(children.get(pid) ?? []));
    }
  }
  return found;
}

/**
 * Looks every `intervalMs` while `active()` holds or a reported port is still
 * open, and sends `port` for each change. `poke()` starts it after a pause.
 */
export class PortWatch {
  constructor({ send, active, warn = () => {}, intervalMs = 1000, scan = agentPorts }) {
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
