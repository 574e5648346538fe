// The Server's JSON-lines protocol: one compact JSON object per line on
// standard input and output. Every line the host writes goes through one
// writer, so lines never interleave.
import { writeSync } from "node:fs";
import { createInterface } from "node:readline";

/** Error codes the Server knows (its `ErrorCode` values). */
export const ErrorCode = Object.freeze({ AgentUnavailable: 10, AgentFailed: 11, ProtocolViolation: 90 });

/**
 * Returns `send(message)`, which writes one message as one line to the file
 * descriptor. Synchronous, so a line is whole and in order even when the host
 * exits right after it. Once a write fails (the Server is gone and its end of
 * the pipe with it), `onGone` is called once and every later message is
 * dropped: a host that lost its output still has to end the agent's processes.
 */
export function lineWriter(fd = 1, onGone = () => {}) {
  let gone = false;
  return (message) => {
    if (gone) return;
    const line = JSON.stringify(message, wellFormed) + "\n";
    const bytes = Buffer.from(line, "utf8");
    let written = 0;
    while (written < bytes.length) {
      try {
        written += writeSync(fd, bytes, written);
      } catch (e) {
        // A full non-blocking pipe: try again; anything else means the Server is gone.
        if (e.code === "EAGAIN") continue;
        gone = true;
        onGone(e);
        return;
      }
    }
  };
}

/** Replaces lone UTF-16 surrogates, which have no UTF-8 form, so the Server's strict reader takes every line. */
const loneSurrogate = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
function wellFormed(_key, value) {
  return typeof value === "string" ? value.replace(loneSurrogate, "\ufffd") : value;
}

/** Calls `onMessage` for every input line that holds a JSON object, in order; `onEnd` at the end. */
export function readLines(input, { onMessage, onBadLine, onEnd }) {
  const lines = createInterface({ input, crlfDelay: Infinity });
  lines.on("line", (line) => {
    if (line.trim() === "") return;
    let message;
    try {
      message = JSON.parse(line);
    } catch (e) {
      onBadLine(line, e.message);
      return;
    }
    if (message === null || typeof message !== "object" || Array.isArray(message) || typeof message.type !== "string") {
      onBadLine(line, "není objekt se zprávou");
      return;
    }
    onMessage(message);
  });
  lines.on("close", onEnd);
}

const isConversation = (v) => typeof v === "string" && /^[0-9a-f]{32}$/.test(v);
const isU32 = (v) => Number.isInteger(v) && v >= 0 && v <= 0xffffffff;

/** What is wrong with a message from the Server, or null when it can be acted on. */
export function invalidField(message) {
  switch (message.type) {
    case "prompt":
      if (!isConversation(message.conversation)) return "conversation";
      if (typeof message.text !== "string") return "text";
      if (!Array.isArray(message.attachments) || !message.attachments.every((a) => typeof a === "string"))
        return "attachments";
      if (message.plan !== undefined && typeof message.plan !== "boolean") return "plan";
      if (message.model !== undefined && typeof message.model !== "string") return "model";
      if (message.effort !== undefined && typeof message.effort !== "string") return "effort";
      return null;
    case "approval":
      if (!isU32(message.approval_id)) return "approval_id";
      if (typeof message.allow !== "boolean") return "allow";
      if (message.remember !== undefined && typeof message.remember !== "boolean") return "remember";
      return null;
    case "interrupt":
      return isConversation(message.conversation) ? null : "conversation";
    default:
      return null;
  }
}
