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

// A failure inside one session is that session's problem, not the end of every other.
process.on("unhandledRejection", (e) => process.stderr.write(`neošetřená chyba: ${e?.stack ?? e}\n`));

runHost({
  args: process.argv.slice(2),
  env: process.env,
  cwd: process.cwd(),
  input: process.stdin,
  send: lineWriter(1),
  warn: (text) => process.stderr.write(`${text}\n`),
  exit: (code) => process.exit(code),
});
