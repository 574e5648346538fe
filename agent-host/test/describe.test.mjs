import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { approvalDescription, cut, resultText, toolDetail } from "../lib/describe.mjs";
import { listeningSockets } from "../lib/ports.mjs";

test("tool details name what a tool works on, in one short line", () => {
  const cwd = "/work/project";
  const cases = [
    ["Read", { file_path: "/work/project/src/a.js" }, "src/a.js"],
    ["Edit", { file_path: "/etc/hosts" }, "/etc/hosts"],
    ["Write", { file_path: "/work/project-other/x" }, "/work/project-other/x"],
    ["Bash", { command: "npm test\nnpm run lint" }, "npm test …"],
    ["Bash", { command: "x".repeat(250) }, `${"x".repeat(200)}…`],
    ["Grep", { pattern: "TODO", path: "/work/project/src" }, "TODO v src"],
    ["Glob", { pattern: "**/*.md" }, "**/*.md"],
    ["WebFetch", { url: "https://example.org" }, "https://example.org"],
    ["Task", { description: "Prohledat testy", prompt: "…" }, "Prohledat testy"],
    ["mcp__db__query", { query: "select 1" }, "select 1"],
    ["TodoWrite", { todos: [] }, ""],
    ["Read", null, ""],
  ];
  for (const [name, input, detail] of cases) assert.equal(toolDetail(name, input, cwd), detail, name);
  assert.equal(approvalDescription("Bash", { command: "rm -rf build" }, cwd), "Bash: rm -rf build");
  assert.equal(approvalDescription("TodoWrite", {}, cwd), "TodoWrite");
});

test("output is cut to its byte limit without splitting a character", () => {
  assert.equal(cut("abc", 10), "abc");
  assert.equal(cut("žžžž", 5), "žž\n… (zkráceno)");
  assert.equal(cut("a😀b", 3), "a\n… (zkráceno)");
  assert.equal(resultText([{ type: "text", text: "one" }, { type: "image" }, { type: "text", text: "two" }]), "one\n[obrázek]\ntwo");
  assert.equal(resultText("plain"), "plain");
  assert.equal(resultText(undefined), "");
});

test("listening sockets are read from the kernel's TCP tables", () => {
  const dir = mkdtempSync(join(tmpdir(), "tarvo-ports-"));
  try {
    const header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    writeFileSync(join(dir, "tcp"), header +
      "   0: 0100007F:1435 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0 100 0 0 10 0\n" +
      "   1: 0100007F:1F90 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000     0        0 222 1 0 20 4 30 10 -1\n");
    writeFileSync(join(dir, "tcp6"), header +
      "   0: 00000000000000000000000001000000:0BB8 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 333 1 0 100 0 0 10 0\n");
    const sockets = listeningSockets([join(dir, "tcp"), join(dir, "tcp6"), join(dir, "missing")]);
    assert.deepEqual([...sockets], [["111", 5173], ["333", 3000]]);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
