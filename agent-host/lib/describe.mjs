// Short texts about tool uses for the phone: what a tool works on, what an
// approval asks for, and the tool's output within a size the events can carry.
import { isAbsolute, relative } from "node:path";

const DETAIL_LIMIT = 200;
/** Tool output kept per event; the rest is cut off (an event frame holds at most 1 MiB). */
export const OUTPUT_LIMIT = 64 * 1024;

function oneLine(text, limit = DETAIL_LIMIT) {
  const first = String(text).trim().split("\n")[0];
  const more = first.length > limit || String(text).trim().includes("\n");
  return first.length > limit ? `${first.slice(0, limit)}…` : more ? `${first} …` : first;
}

function shortPath(path, cwd) {
  if (typeof path !== "string") return "";
  if (cwd && isAbsolute(path)) {
    const inside = relative(cwd, path);
    if (inside && !inside.startsWith("..") && !isAbsolute(inside)) return inside;
  }
  return path;
}

/** What a tool works on: the file path, the command, the pattern, and the like. */
export function toolDetail(name, input, cwd) {
  if (!input || typeof input !== "object") return "";
  const path = input.file_path ?? input.notebook_path ?? input.path;
  switch (name) {
    case "Bash":
      return oneLine(input.command ?? "");
    case "Grep":
    case "Glob":
      return oneLine(input.path ? `${input.pattern ?? ""} v ${shortPath(input.path, cwd)}` : input.pattern ?? "");
    case "WebFetch":
      return oneLine(input.url ?? "");
    case "WebSearch":
      return oneLine(input.query ?? "");
    case "Task":
    case "Agent":
      return oneLine(input.description ?? "");
  }
  if (typeof path === "string") return oneLine(shortPath(path, cwd));
  for (const key of ["command", "pattern", "url", "query", "description"]) {
    if (typeof input[key] === "string") return oneLine(input[key]);
  }
  return "";
}

/** One line saying which tool asks to do what. */
export function approvalDescription(name, input, cwd) {
  const detail = toolDetail(name, input, cwd);
  return detail ? `${name}: ${detail}` : name;
}

/** Cuts a text to `limit` UTF-8 bytes without splitting a character. */
export function cut(text, limit = OUTPUT_LIMIT) {
  if (text.length * 3 <= limit || Buffer.byteLength(text) <= limit) return text;
  return Buffer.from(text).subarray(0, limit).toString().replace(/\ufffd+$/, "") + "\n… (zkráceno)";
}

/** The text of a tool result's content: a string or a list of content blocks. */
export function resultText(content) {
  if (typeof content === "string") return cut(content);
  if (!Array.isArray(content)) return "";
  const parts = content.map((block) =>
    block?.type === "text" ? String(block.text ?? "") : block?.type === "image" ? "[obrázek]" : "");
  return cut(parts.filter((p) => p !== "").join("\n"));
}
