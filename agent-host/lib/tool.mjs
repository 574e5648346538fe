// Finding the agent tool (the `claude` program) and asking whether it is logged in.
import { execFile } from "node:child_process";
import { accessSync, constants, statSync } from "node:fs";
import { createRequire } from "node:module";
import { delimiter, join } from "node:path";

export const TOOL_PAGE = "https://www.anthropic.com/claude-code";
export const NOT_LOGGED_IN =
  "Claude Code na počítači není přihlášený. Spusť `claude auth login` a Server restartuj.";

function isExecutable(path) {
  try {
    if (!statSync(path).isFile()) return false;
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

function onPath(name, env) {
  for (const dir of (env.PATH ?? "").split(delimiter)) {
    if (dir === "") continue;
    const candidate = join(dir, name);
    if (isExecutable(candidate)) return candidate;
  }
  return null;
}

/** The program the SDK ships for this platform, when its optional package is installed. */
function bundledTool() {
  const require = createRequire(import.meta.url);
  const base = `@anthropic-ai/claude-agent-sdk-${process.platform}-${process.arch}`;
  const file = process.platform === "win32" ? "claude.exe" : "claude";
  for (const pkg of [base, `${base}-musl`]) {
    try {
      const path = require.resolve(`${pkg}/${file}`);
      if (isExecutable(path)) return path;
    } catch {
      // not installed
    }
  }
  return null;
}

/**
 * The agent tool: the program after "--claude" in the arguments, else
 * TARVO_CLAUDE, else `claude` on the search path, else the SDK's own.
 * A program named explicitly is used or reported missing, never replaced.
 * Returns { path } or { reason } saying what is missing.
 */
export function findTool(args, env) {
  const at = args.indexOf("--claude");
  let named = at >= 0 && at + 1 < args.length ? args[at + 1] : undefined;
  let source = "--claude";
  if (named === undefined && env.TARVO_CLAUDE !== undefined) {
    named = env.TARVO_CLAUDE;
    source = "TARVO_CLAUDE";
  }
  if (named !== undefined) {
    const path = named.includes("/") ? (isExecutable(named) ? named : null) : named === "" ? null : onPath(named, env);
    if (path) return { path };
    return {
      reason: `Claude Code nenalezen: program „${named}“ (z ${source}) neexistuje nebo není spustitelný. ` +
        `Nainstaluj ho podle ${TOOL_PAGE} a přihlas se příkazem \`claude auth login\`.`,
    };
  }
  const path = onPath("claude", env) ?? bundledTool();
  if (path) return { path };
  return {
    reason: `Claude Code nenalezen: program „claude“ není v PATH ani v balíčku Claude Agent SDK. ` +
      `Nainstaluj ho podle ${TOOL_PAGE} a přihlas se příkazem \`claude auth login\`.`,
  };
}

/**
 * Asks the tool whether it is logged in, as the Server's start-up does: its
 * answer counts as logged in unless it says "loggedIn" is not true. Resolves to
 * null when the tool may be used, else the reason it cannot.
 */
export function loginProblem(tool, cwd, timeoutMs = 20000) {
  return new Promise((resolve) => {
    execFile(tool, ["auth", "status", "--json"], { cwd, timeout: timeoutMs, maxBuffer: 1 << 20 }, (error, stdout) => {
      if (error && (error.code === "ENOENT" || error.code === "EACCES")) {
        resolve(`Claude Code se nepodařilo spustit (${error.message}). Nainstaluj ho podle ${TOOL_PAGE} ` +
          "a přihlas se příkazem `claude auth login`.");
        return;
      }
      // A tool that hangs or fails here gets its chance at the first turn.
      const at = String(stdout ?? "").indexOf('"loggedIn"');
      if (at < 0) return resolve(null);
      const rest = String(stdout).slice(at + 10).trimStart();
      resolve(rest.startsWith(":") && rest.slice(1).trimStart().startsWith("true") ? null : NOT_LOGGED_IN);
    });
  });
}
