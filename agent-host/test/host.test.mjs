import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, test } from "node:test";
import { createRequire } from "node:module";
import { CONV, OTHER, joinedText, startHost, tempDir } from "./support.mjs";

function bundled() {
  try {
    createRequire(import.meta.url).resolve(`@anthropic-ai/claude-agent-sdk-${process.platform}-${process.arch}/claude`);
    return true;
  } catch {
    return false;
  }
}

const hosts = [];
const start = (options) => {
  const host = startHost(options);
  hosts.push(host);
  return host;
};
afterEach(async () => {
  for (const host of hosts.splice(0)) await host.stop();
});

async function ready(host) {
  const first = await host.next();
  assert.equal(first.type, "ready", JSON.stringify(first));
  return first;
}

describe("a turn", () => {
  test("streams text, reports the tool and ends with a summary", async () => {
    const host = start({ env: { TARVO_NO_APPROVALS: "1" } });
    const hello = await ready(host);
    assert.match(hello.version, /^tarvo-agent-host \d+\.\d+\.\d+ \(claude-agent-sdk 0\.0\.0-fake; .*fake-claude\)$/);
    host.prompt("ahoj");
    const turn = await host.until("turn_end");
    const kinds = turn.map((m) => m.type);
    const firstTool = kinds.indexOf("tool_start");
    assert.ok(kinds.slice(0, firstTool).every((k) => k === "text") && firstTool > 1, kinds.join(","));
    assert.deepEqual(kinds.slice(firstTool), ["tool_start", "tool_end", "text", "text", "turn_end"]);
    assert.ok(turn.every((m) => m.conversation === CONV));
    assert.equal(joinedText(turn), "Ahoj! ahoj\n\nHotovo.");
    assert.deepEqual(turn[firstTool], { type: "tool_start", name: "Read", detail: "README.md", conversation: CONV });
    assert.deepEqual(turn[firstTool + 1], { type: "tool_end", exit_code: 0, output: "# Projekt\nŘádek dvě", conversation: CONV });
    assert.equal(turn.at(-1).summary, "Hotovo za 1 s (kroků: 2)");
    // Czech letters travel as UTF-8, not as escapes.
    assert.ok(host.raw.some((l) => l.includes("Řádek")));

    const [options] = host.calls("query");
    assert.equal(options.options.permissionMode, "bypassPermissions");
    assert.equal(options.options.allowDangerouslySkipPermissions, true);
    assert.equal(options.options.includePartialMessages, true);
    // Claude Code's own prompt, settings and instructions, as in the user's terminal.
    assert.deepEqual(options.options.systemPrompt, { type: "preset", preset: "claude_code" });
    assert.deepEqual(options.options.settingSources, ["user", "project", "local"]);
    assert.match(options.options.pathToClaudeCodeExecutable, /fake-claude$/);
    assert.equal(options.marked, CONV);
  });

  test("an SDK error ends the turn with an error; a crashed session is replaced at the next prompt", async () => {
    const host = start({ env: { TARVO_NO_APPROVALS: "1" } });
    await ready(host);
    host.prompt("fail now");
    const failed = await host.until("error");
    assert.deepEqual(failed.at(-1), { type: "error", code: 11, description: "API Error: 500 overloaded", conversation: CONV });
    host.prompt("crash");
    const crashed = await host.until("error");
    assert.match(crashed.at(-1).description, /Claude Code selhal: Claude Code process exited with code 1/);
    host.prompt("ahoj");
    await host.until("turn_end");
    const queries = host.calls("query");
    assert.equal(queries.length, 2);
    assert.equal(queries[1].options.resume, queries[0].options.resume ?? queries[1].options.resume);
  });

  test("image attachments reach the SDK as image content; an unreadable one is an error", async () => {
    const host = start({ env: { TARVO_NO_APPROVALS: "1" } });
    await ready(host);
    const png = join(host.dir, "12-0.png");
    writeFileSync(png, Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]));
    host.prompt("ahoj", { attachments: [png] });
    await host.until("turn_end");
    const [{ content }] = host.calls("prompt");
    assert.deepEqual(content[0], { type: "text", text: "ahoj" });
    assert.deepEqual(content[1].source, { type: "base64", media_type: "image/png", data: "iVBORw0KGgoBAgM=" });
    host.prompt("ahoj", { attachments: [join(host.dir, "missing.png")] });
    const [error] = await host.until("error");
    assert.match(error.description, /missing\.png nelze číst/);
  });
});

describe("options", () => {
  test("plan mode, model and effort reach query, and later prompts change the live session", async () => {
    const host = start();
    await ready(host);
    host.prompt("fail", { plan: true, model: "opus", effort: "high" });
    await host.until("error");
    host.prompt("fail", { plan: false, model: "sonnet" });
    await host.until("error");
    const [first, ...more] = host.calls("query");
    assert.equal(more.length, 0, "the second prompt continues the same session");
    assert.equal(first.options.permissionMode, "plan");
    assert.equal(first.options.model, "opus");
    assert.equal(first.options.effort, "high");
    assert.equal(first.options.resume, undefined);
    assert.deepEqual(host.calls("setPermissionMode").map((c) => c.mode), ["default"]);
    assert.deepEqual(host.calls("setModel").map((c) => c.model), ["sonnet"]);
    assert.deepEqual(host.calls("applyFlagSettings").map((c) => c.settings), [{ effortLevel: null }]);
  });
});

describe("approvals", () => {
  test("asked after the tool start; remember keeps exactly what Claude Code proposed", async () => {
    const host = start();
    await ready(host);
    host.prompt("bash");
    const asked = await host.until("approval_request");
    const ask = asked.at(-1);
    // The phone learns what runs before it is asked about it.
    assert.deepEqual(asked.at(-2), { type: "tool_start", name: "Bash", detail: "npm test", conversation: CONV });
    assert.equal(ask.description, "Bash: npm test");
    assert.equal(ask.expires_in_s, 600);
    assert.ok(Number.isInteger(ask.approval_id) && ask.approval_id > 0);
    host.send({ type: "approval", approval_id: ask.approval_id, allow: true, remember: true });
    // The same command again runs unasked; another one of the same tool is asked about.
    const middle = await host.until("approval_request");
    const build = middle.at(-1);
    assert.equal(build.description, "Bash: npm run build");
    host.send({ type: "approval", approval_id: build.approval_id, allow: false, remember: false });
    const rest = [...middle, ...(await host.until("turn_end"))];
    assert.deepEqual(rest.filter((m) => m.type === "tool_end").map((m) => [m.exit_code, m.output]),
      [[0, "ok"], [0, "ok again"], [1, "Uživatel akci zamítl."]]);
    const answers = host.calls("permission").map((c) => c.answer);
    assert.equal(answers.length, 2);
    assert.deepEqual(answers[0].updatedPermissions,
      [{ type: "addRules", rules: [{ toolName: "Bash", ruleContent: "npm test" }], behavior: "allow", destination: "localSettings" }]);
    assert.equal(answers[1].behavior, "deny");
    assert.equal(answers[1].message, "Uživatel akci zamítl.");

    // Another conversation has a session of its own: asked again.
    host.prompt("bash", { conversation: OTHER });
    const [again] = (await host.until("approval_request")).slice(-1);
    assert.equal(again.conversation, OTHER);
    assert.notEqual(again.approval_id, ask.approval_id);
    host.send({ type: "interrupt", conversation: OTHER });
    await host.until("interrupted");
  });

  test("an edit mode allowed with remember holds for the session, but plan mode still asks", async () => {
    const host = start();
    await ready(host);
    host.prompt("write");
    const [first] = (await host.until("approval_request")).slice(-1);
    host.send({ type: "approval", approval_id: first.approval_id, allow: true, remember: true });
    const written = await host.until("turn_end");
    assert.equal(written.filter((m) => m.type === "approval_request").length, 0, "b.txt is covered by the mode");

    host.prompt("write", { plan: true });
    const [planned] = (await host.until("approval_request")).slice(-1);
    assert.match(planned.description, /^Write: a\.txt/);
    host.send({ type: "approval", approval_id: planned.approval_id, allow: true, remember: true });
    const [second] = (await host.until("approval_request")).slice(-1);
    host.send({ type: "approval", approval_id: second.approval_id, allow: false, remember: false });
    await host.until("turn_end");
    const [, inPlan] = host.calls("permission");
    assert.equal(inPlan.extra.decisionReasonType, "mode");
    assert.equal(inPlan.answer.updatedPermissions, undefined, "nothing to remember in plan mode");

    // Out of plan mode again, the mode the user allowed is back.
    host.prompt("write");
    const again = await host.until("turn_end");
    assert.equal(again.filter((m) => m.type === "approval_request").length, 0);
    assert.deepEqual(host.calls("setPermissionMode").map((c) => c.mode), ["plan", "acceptEdits"]);
  });

  test("plan mode asks even when approvals are off", async () => {
    const host = start({ env: { TARVO_NO_APPROVALS: "1" } });
    await ready(host);
    host.prompt("write", { plan: true });
    const [ask] = (await host.until("approval_request")).slice(-1);
    assert.match(ask.description, /^Write: a\.txt/);
    host.send({ type: "approval", approval_id: ask.approval_id, allow: false, remember: false });
    await host.until("turn_end");
    assert.equal(host.calls("allowed").length, 0);
  });

  test("an answer for an unknown id is only logged", async () => {
    const host = start();
    await ready(host);
    host.send({ type: "approval", approval_id: 4242, allow: true, remember: false });
    host.prompt("fail");
    await host.until("error");
    assert.match(host.stderr, /schválení 4242 nikdo nečeká/);
  });
});

describe("answers", () => {
  test("a turn the agent starts itself goes into the conversation without taking the waiting prompt's place", async () => {
    const host = start({ env: { TARVO_NO_APPROVALS: "1" } });
    await ready(host);
    host.prompt("bg");
    assert.equal(joinedText(await host.until("turn_end")), "Spouštím na pozadí.");
    host.prompt("ahoj");
    const turn = await host.until("turn_end");
    // Its own turn comes first, framed as its own; then the prompt's answer.
    const own = turn.findIndex((m) => m.type === "own_turn" && !m.ended);
    const ownEnd = turn.findIndex((m) => m.type === "own_turn" && m.ended);
    assert.ok(own >= 0 && ownEnd > own, JSON.stringify(turn));
    assert.equal(joinedText(turn.slice(0, own)), "");
    assert.equal(joinedText(turn.slice(own, ownEnd)), "Úloha na pozadí doběhla.");
    assert.equal(joinedText(turn.slice(ownEnd)), "Ahoj! ahoj\n\nHotovo.");
    assert.deepEqual(turn[ownEnd], { type: "own_turn", ended: true, conversation: CONV });
    assert.equal(turn.at(-1).summary, "Hotovo za 1 s (kroků: 2)");
    // Nothing of the prompt's answer is left over for the next one.
    host.prompt("fail");
    const next = await host.until("error");
    assert.equal(joinedText(next), "Zkusím to.");
    assert.ok(host.calls("prompt").every((p) => typeof p.uuid === "string"));
  });

  // Claude Code takes a prompt that arrives during its own turn up inside
  // that turn, after a tool round; from there on its frames name the prompt.
  for (const { name, start: started, prompt, approvals, own: ownKinds } of [
    { name: "after a Read", start: "bgfold", prompt: "ahoj", approvals: "0",
      own: ["own_turn", "text", "tool_start", "tool_end", "own_turn"] },
    { name: "after a Bash it asks for first", start: "bgask", prompt: "say druhý", approvals: "1",
      own: ["own_turn", "tool_start", "approval_request", "tool_end", "text", "own_turn"] },
  ]) {
    test(`a prompt taken up inside the agent's own turn ${name} gets only its own answer`, async () => {
      const host = start({ env: { TARVO_NO_APPROVALS: approvals === "0" ? "1" : "0" } });
      await ready(host);
      host.prompt(started);
      assert.equal(joinedText(await host.until("turn_end")), "Spouštím na pozadí.");
      host.prompt(prompt);
      let turn = [];
      if (approvals === "1") {
        turn = await host.until("approval_request");
        host.send({ type: "approval", approval_id: turn.at(-1).approval_id, allow: true, remember: false });
      }
      turn = turn.concat(await host.until("turn_end"));
      const own = turn.findIndex((m) => m.type === "own_turn" && !m.ended);
      const ownEnd = turn.findIndex((m) => m.type === "own_turn" && m.ended);
      assert.ok(own === 0 && ownEnd > own, JSON.stringify(turn));
      // The tool, its approval and the text all stand in the agent's own turn.
      const kinds = turn.slice(own, ownEnd + 1).map((m) => m.type).filter((k, i, all) => k !== "text" || all[i - 1] !== k);
      assert.deepEqual(kinds, ownKinds);
      assert.equal(joinedText(turn.slice(own, ownEnd)), "Úloha na pozadí doběhla.");
      assert.equal(joinedText(turn.slice(ownEnd)), prompt === "ahoj" ? "Ahoj! ahoj\n\nHotovo." : "Odpověď: druhý");
      assert.equal(turn.at(-1).summary, "Hotovo za 1 s (kroků: 2)");
      host.prompt("fail");
      assert.equal(joinedText(await host.until("error")), "Zkusím to.");
    });
  }
});

describe("interrupt", () => {
  test("stops a running turn and a turn waiting for approval", async () => {
    const host = start();
    await ready(host);
    host.prompt("wait");
    await host.until("text");
    host.send({ type: "interrupt", conversation: CONV });
    const stopped = await host.until("interrupted");
    assert.deepEqual(stopped.at(-1), { type: "interrupted", conversation: CONV });
    assert.equal(host.calls("interrupt").length, 1);

    host.prompt("bash");
    await host.until("approval_request");
    host.send({ type: "interrupt", conversation: CONV });
    const ended = await host.until("interrupted");
    assert.ok(!ended.some((m) => m.type === "turn_end"));
    const answer = host.calls("permission").at(-1).answer;
    assert.equal(answer.behavior, "deny");
    assert.equal(answer.interrupt, true);

    // Nothing runs any more: an interrupt is only logged, and the session still takes prompts.
    host.send({ type: "interrupt", conversation: CONV });
    host.prompt("fail");
    assert.equal((await host.until("error")).filter((m) => m.type === "interrupted").length, 0);
    assert.match(host.stderr, /nemá běžící tah k přerušení/);
  });
});

describe("ports", () => {
  test("a port that a daemonized process of the agent listens on is reported, and again when it closes", async () => {
    const host = start({ env: { TARVO_NO_APPROVALS: "1" } });
    await ready(host);
    host.prompt("port");
    const [opened] = (await host.until("port")).slice(-1);
    const [{ port }] = host.calls("listening");
    assert.deepEqual(opened, { type: "port", conversation: CONV, port, opened: true });
    host.send({ type: "interrupt", conversation: CONV });
    await host.until("interrupted");
    host.prompt("stop");
    const [closed] = (await host.until("port")).slice(-1);
    assert.deepEqual(closed, { type: "port", conversation: CONV, port, opened: false });
    host.send({ type: "interrupt", conversation: CONV });
    await host.until("interrupted");
  });
});

describe("the agent's processes", () => {
  const gone = async (pid) => {
    for (let i = 0; i < 150; i++) {
      try {
        process.kill(pid, 0);
      } catch {
        return true;
      }
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return false;
  };

  test("shutdown ends Claude Code and a tool in a session of its own before the host exits", async () => {
    const host = start({ env: { TARVO_NO_APPROVALS: "1" } });
    await ready(host);
    host.prompt("tool");
    await host.until("tool_start");
    const [{ agentPid, toolPid }] = host.calls("tool");
    host.send({ type: "shutdown" });
    assert.equal(await host.exited, 0);
    // Reaped by now or about to be: neither may still run.
    assert.ok(await gone(agentPid), "Claude Code outlived the host");
    assert.ok(await gone(toolPid), "the tool outlived the host");
  });

  // The Server killed outright: its ends of the pipes close with it, and its
  // death sends the host SIGTERM. Writes to the closed output fail from then
  // on; the tool ignores SIGTERM, so only the host's kill after its grace ends it.
  for (const [how, lose] of [
    ["its input ends", (host) => host.child.stdin.end()],
    ["it gets SIGTERM", (host) => host.child.kill("SIGTERM")],
  ]) {
    test(`a host whose output is gone ends Claude Code and a stubborn tool when ${how}`, async () => {
      const host = start({ env: { TARVO_NO_APPROVALS: "1", FAKE_TOOL_STUBBORN: "1" } });
      await ready(host);
      host.prompt("tool");
      await host.until("tool_start");
      const [{ agentPid, toolPid }] = host.calls("tool");
      host.child.stdout.destroy();
      host.child.stderr.destroy();
      lose(host);
      assert.equal(await host.exited, 0);
      assert.ok(await gone(agentPid), "Claude Code outlived the host");
      assert.ok(await gone(toolPid), "the tool outlived the host");
    });
  }

  test("a tool does not outlive a Claude Code that was killed", async () => {
    const host = start({ env: { TARVO_NO_APPROVALS: "1" } });
    await ready(host);
    host.prompt("tool");
    await host.until("tool_start");
    const [{ agentPid, toolPid }] = host.calls("tool");
    process.kill(agentPid, "SIGKILL");
    assert.ok(await gone(toolPid), "the tool outlived Claude Code");
  });
});

describe("sessions", () => {
  test("a restarted host resumes each conversation's session from the state directory", async () => {
    const state = tempDir();
    try {
      const first = start({ env: { TARVO_STATE_DIR: state.dir, TARVO_NO_APPROVALS: "1" } });
      await ready(first);
      first.prompt("ahoj");
      await first.until("turn_end");
      const [{ options }] = first.calls("query");
      assert.equal(options.resume, undefined);
      await first.stop();

      const second = start({ env: { TARVO_STATE_DIR: state.dir, TARVO_NO_APPROVALS: "1" } });
      await ready(second);
      second.prompt("ahoj");
      await second.until("turn_end");
      const [resumed] = second.calls("query");
      assert.match(resumed.options.resume, /^fake-session-/);
    } finally {
      state.remove();
    }
  });

  test("a stored session that is gone is replaced by a new one for the same prompt", async () => {
    const state = tempDir();
    try {
      writeFileSync(join(state.dir, "agent-sessions.json"), JSON.stringify({ sessions: { [CONV]: "missing-1" } }));
      const host = start({ env: { TARVO_STATE_DIR: state.dir, TARVO_NO_APPROVALS: "1" } });
      await ready(host);
      host.prompt("ahoj");
      const turn = await host.until("turn_end");
      assert.ok(!turn.some((m) => m.type === "error"));
      assert.deepEqual(host.calls("query").map((q) => q.options.resume), ["missing-1", undefined]);
    } finally {
      state.remove();
    }
  });
});

describe("unavailable", () => {
  const cases = [
    { name: "no agent tool", env: { TARVO_CLAUDE: "/nonexistent/claude" }, reason: /Claude Code nenalezen: program „\/nonexistent\/claude“ \(z TARVO_CLAUDE\)/ },
    { name: "no tool on the path", env: { TARVO_CLAUDE: undefined, PATH: "/nonexistent" }, reason: /program „claude“ není v PATH/ },
    { name: "no SDK", env: { TARVO_AGENT_HOST_TEST_SDK: "/nonexistent/sdk.mjs" }, reason: /Chybí Claude Agent SDK \(\/nonexistent\/sdk\.mjs: ERR_MODULE_NOT_FOUND\)/ },
    { name: "not logged in", env: { FAKE_CLAUDE_ANSWER: '{"loggedIn": false}' }, reason: /není přihlášený/ },
  ];
  for (const c of cases) {
    // The SDK's own copy of the tool, when its optional package is installed, is found without PATH.
    const skip = c.name === "no tool on the path" && bundled();
    test(c.name, { skip }, async () => {
      const host = start({ env: c.env });
      const first = await host.next();
      assert.equal(first.type, "unavailable");
      assert.match(first.reason, c.reason);
      // Prompts are refused with the reason; shutdown still ends the host cleanly.
      host.prompt("ahoj");
      const refused = await host.next();
      assert.equal(refused.type, "error");
      assert.equal(refused.code, 10);
      assert.equal(refused.description, first.reason);
      host.send({ type: "shutdown" });
      assert.equal(await host.exited, 0);
    });
  }

  test("an authentication error at the first turn makes the agent unavailable", async () => {
    const host = start({ env: { TARVO_NO_APPROVALS: "1" } });
    await ready(host);
    host.prompt("auth");
    const seen = await host.until("unavailable");
    assert.match(seen.at(-1).reason, /authentication_failed/);
    assert.ok(!seen.some((m) => m.type === "turn_end" || m.type === "error"));
  });
});

describe("protocol", () => {
  test("bad lines and bad fields are logged; a prompt with a bad field gets an error", async () => {
    const host = start();
    await ready(host);
    host.child.stdin.write("not json\n\n[1,2]\n");
    host.send({ type: "prompt", conversation: CONV, request_id: 1, text: 5, attachments: [] });
    const error = await host.next();
    assert.deepEqual(error, { type: "error", conversation: CONV, code: 90, description: "prompt s neplatným polem text" });
    assert.match(host.stderr, /nesrozumitelný řádek/);
    host.child.stdin.end();
    assert.equal(await host.exited, 0);
  });
});
