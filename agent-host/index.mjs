// The agent host of tarvo: drives Claude Code through the Claude Agent SDK and
// speaks the Server's JSON-lines protocol on standard input and output.
// Standard error is free text that the Server logs.
//
//   node index.mjs [--claude <program>]
//
// Environment: TARVO_NO_APPROVALS=1 runs tools without asking; TARVO_STATE_DIR
// is where the session id of each conversation is kept; TARVO_CLAUDE names the
// agent tool when "--claude" does not.
import { runHost } from "./lib/host.mjs";
import { lineWriter } from "./lib/protocol.mjs";

// A Server that is gone takes our output and error pipes with it; a failed
// write there must not end the host before it has ended the agent.
let errorGone = false;
process.stderr.on("error", () => (errorGone = true));
process.stdout.on("error", () => {});
const warn = (text) => {
  if (!errorGone) process.stderr.write(`${text}\n`);
};

// A failure inside one session is that session's problem, not the end of every other.
process.on("unhandledRejection", (e) => warn(`neošetřená chyba: ${e?.stack ?? e}`));

let host = null;
host = runHost({
  args: process.argv.slice(2),
  env: process.env,
  cwd: process.cwd(),
  input: process.stdin,
  send: lineWriter(1, () => host?.end(0)),
  warn,
  exit: (code) => process.exit(code),
});
// The Server asks with SIGTERM when it dies however it dies (the signal its
// death sends us), and a terminal or a user may too: end as at `shutdown`.
for (const signal of ["SIGTERM", "SIGHUP", "SIGINT"]) process.on(signal, () => host.end(0));
