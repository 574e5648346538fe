// Runs the host as the Server does, with the fake SDK, and reads its lines.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const HOST = join(here, "..", "index.mjs");
export const FAKE_SDK = join(here, "fake-sdk.mjs");
export const FAKE_TOOL = join(here, "fixtures", "fake-claude");
export const CONV = "0123456789abcdef0123456789abcdef";
export const OTHER = "fedcba9876543210fedcba9876543210";
const LIMIT_MS = 20000;

export function tempDir() {
  const dir = mkdtempSync(join(tmpdir(), "tarvo-agent-host-"));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/** One host process: `send` writes a message, `next` waits for the next line, `calls` reads the fake's log. */
export function startHost({ env = {}, args = [], cwd } = {}) {
  const work = tempDir();
  const log = join(work.dir, "sdk.log");
  writeFileSync(log, "");
  const child = spawn(process.execPath, [HOST, ...args], {
    cwd: cwd ?? work.dir,
    env: { ...process.env, TARVO_AGENT_HOST_TEST_SDK: FAKE_SDK, TARVO_CLAUDE: FAKE_TOOL, TARVO_NO_APPROVALS: "0",
      FAKE_SDK_LOG: log, ...env },
    stdio: ["pipe", "pipe", "pipe"],
  });
  const lines = [];
  let wake = null;
  let ended = false;
  createInterface({ input: child.stdout }).on("line", (line) => {
    lines.push(line);
    wake?.();
  });
  child.stdout.on("end", () => {
    ended = true;
    wake?.();
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));

  const host = {
    child,
    dir: work.dir,
    raw: [],
    get stderr() {
      return stderr;
    },
    exited,
    send(message) {
      child.stdin.write(JSON.stringify(message) + "\n");
    },
    prompt(text, extra = {}) {
      host.send({ type: "prompt", conversation: CONV, request_id: 1, text, attachments: [], plan: false, ...extra });
    },
    /** The next message; fails after a generous limit. */
    async next() {
      const until = Date.now() + LIMIT_MS;
      while (lines.length === 0) {
        if (ended) throw new Error(`host output ended; stderr: ${stderr}`);
        const left = until - Date.now();
        if (left <= 0) throw new Error(`no host line in time; stderr: ${stderr}`);
        await new Promise((resolve) => {
          wake = resolve;
          setTimeout(resolve, left).unref();
        });
      }
      const line = lines.shift();
      host.raw.push(line);
      return JSON.parse(line);
    },
    /** Messages up to and including the first of type `type`. */
    async until(type) {
      const seen = [];
      for (;;) {
        const m = await host.next();
        seen.push(m);
        if (m.type === type) return seen;
      }
    },
    calls(event) {
      return readFileSync(log, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
        .filter((c) => event === undefined || c.event === event);
    },
    async stop() {
      if (child.exitCode === null) {
        host.send({ type: "shutdown" });
        const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r("timeout"), LIMIT_MS))]);
        if (code === "timeout") child.kill("SIGKILL");
      }
      work.remove();
    },
  };
  return host;
}

/** The text of a run of messages: their `text` pieces joined. */
export const joinedText = (messages) => messages.filter((m) => m.type === "text").map((m) => m.text).join("");
