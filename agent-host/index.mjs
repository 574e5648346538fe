// Stand-in agent host for tarvo: speaks the Server's JSON-lines protocol on
// standard input and output, and answers every prompt with a short scripted
// turn (some text, one tool run, the turn's end). It does not call the agent
// tool; arguments such as "--claude <program>" are accepted and ignored.
//
// Without TARVO_NO_APPROVALS=1 the tool run first asks for approval, and the
// turn waits for the Server's answer (or an interrupt).
import { createInterface } from "node:readline";

const VERSION = "tarvo-agent-host 0.1.0";
const askApprovals = process.env.TARVO_NO_APPROVALS !== "1";

/** Writes one message as a compact JSON line. */
function send(message) {
  process.stdout.write(JSON.stringify(message) + "\n");
}

/** Running turns by conversation id: { approvalId } while waiting for an answer. */
const turns = new Map();
/** Waiting approval requests by id: the conversation they belong to. */
const approvals = new Map();
let nextApprovalId = 1;

function finishTurn(conversation, summary) {
  turns.delete(conversation);
  send({ type: "turn_end", conversation, summary });
}

function runTool(conversation, text) {
  send({ type: "tool_start", conversation, name: "Read", detail: "README.md" });
  send({ type: "tool_end", conversation, exit_code: 0, output: `${text.length} znaků` });
  send({ type: "text", conversation, text: "Hotovo." });
  finishTurn(conversation, "Ukázková odpověď.");
}

function onPrompt(msg) {
  const { conversation, text } = msg;
  if (typeof conversation !== "string" || typeof text !== "string") {
    send({ type: "error", code: 2, description: "prompt bez konverzace nebo textu" });
    return;
  }
  if (turns.has(conversation)) {
    send({ type: "error", conversation, code: 1, description: "konverzace už zpracovává jiný požadavek" });
    return;
  }
  turns.set(conversation, {});
  const model = msg.model ? ` (model ${msg.model})` : "";
  send({ type: "text", conversation, text: `Rozumím${model}: ${text}\n` });
  if (msg.plan === true) {
    send({ type: "text", conversation, text: "Plán: přečíst README.md a odpovědět." });
    finishTurn(conversation, "Plán připraven.");
    return;
  }
  if (!askApprovals) {
    runTool(conversation, text);
    return;
  }
  const approvalId = nextApprovalId++;
  turns.get(conversation).approvalId = approvalId;
  approvals.set(approvalId, { conversation, text });
  send({
    type: "approval_request",
    conversation,
    approval_id: approvalId,
    description: "Přečíst soubor README.md",
    expires_in_s: 300,
  });
}

function onApproval(msg) {
  const waiting = approvals.get(msg.approval_id);
  if (!waiting) {
    process.stderr.write(`neznámé schválení ${msg.approval_id}\n`);
    return;
  }
  approvals.delete(msg.approval_id);
  if (msg.allow === true) {
    runTool(waiting.conversation, waiting.text);
  } else {
    send({ type: "text", conversation: waiting.conversation, text: "Akce zamítnuta." });
    finishTurn(waiting.conversation, "Bez čtení souboru.");
  }
}

function onInterrupt(msg) {
  const turn = turns.get(msg.conversation);
  if (!turn) return;
  if (turn.approvalId !== undefined) approvals.delete(turn.approvalId);
  turns.delete(msg.conversation);
  send({ type: "interrupted", conversation: msg.conversation });
}

const input = createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on("line", (line) => {
  if (line.trim() === "") return;
  let msg;
  try {
    msg = JSON.parse(line);
  } catch (e) {
    process.stderr.write(`nesrozumitelný řádek: ${e.message}\n`);
    return;
  }
  switch (msg?.type) {
    case "prompt": onPrompt(msg); break;
    case "approval": onApproval(msg); break;
    case "interrupt": onInterrupt(msg); break;
    case "shutdown": process.exit(0);
    default: process.stderr.write(`neznámá zpráva: ${line}\n`);
  }
});
input.on("close", () => process.exit(0));

send({ type: "ready", version: VERSION });
