// Loading the Claude Agent SDK. Tests put a fake in its place through
// TARVO_AGENT_HOST_TEST_SDK, the path of a module that exports `query`.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

export const SDK_PACKAGE = "@anthropic-ai/claude-agent-sdk";
export const HOST_DIR = dirname(dirname(fileURLToPath(import.meta.url)));

function installedVersion() {
  try {
    const entry = createRequire(import.meta.url).resolve(SDK_PACKAGE);
    return JSON.parse(readFileSync(join(dirname(entry), "package.json"), "utf8")).version ?? "?";
  } catch {
    return "?";
  }
}

/** Resolves to { query, version } or { reason } naming what is missing. */
export async function loadSdk(env) {
  const fake = env.TARVO_AGENT_HOST_TEST_SDK;
  try {
    const sdk = await import(fake ? pathToFileURL(resolve(fake)).href : SDK_PACKAGE);
    if (typeof sdk.query !== "function") throw new Error("modul nemá funkci query");
    return { query: sdk.query, version: fake ? String(sdk.version ?? "test") : installedVersion() };
  } catch (e) {
    return {
      reason: `Chybí Claude Agent SDK (${fake ?? SDK_PACKAGE}: ${e.code ?? e.message}). ` +
        `Nainstaluj ho příkazem \`npm ci --omit=optional\` v adresáři ${HOST_DIR}.`,
    };
  }
}
