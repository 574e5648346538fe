// The agent session id of each conversation, kept in a small file under the
// Server's state directory so that a restarted host resumes the same context.
import { mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export const SESSIONS_FILE = "agent-sessions.json";
const validId = (v) => typeof v === "string" && /^[0-9A-Za-z][0-9A-Za-z_-]{0,127}$/.test(v);

export class SessionStore {
  /** Without a directory the ids live only as long as the host. `warn` gets problems with the file. */
  constructor(dir, warn = () => {}) {
    this.path = dir ? join(dir, SESSIONS_FILE) : null;
    this.warn = warn;
    this.ids = new Map();
    if (!this.path) return;
    let text;
    try {
      text = readFileSync(this.path, "utf8");
    } catch (e) {
      if (e.code !== "ENOENT") warn(`nelze číst ${this.path}: ${e.message}`);
      return;
    }
    try {
      const stored = JSON.parse(text).sessions ?? {};
      for (const [conversation, id] of Object.entries(stored)) if (validId(id)) this.ids.set(conversation, id);
    } catch (e) {
      warn(`${this.path} není platný JSON, začínám bez uložených sezení: ${e.message}`);
    }
  }

  get(conversation) {
    return this.ids.get(conversation);
  }

  set(conversation, id) {
    if (!validId(id) || this.ids.get(conversation) === id) return;
    this.ids.set(conversation, id);
    this.save();
  }

  delete(conversation) {
    if (this.ids.delete(conversation)) this.save();
  }

  save() {
    if (!this.path) return;
    const temp = `${this.path}.new`;
    try {
      mkdirSync(join(this.path, ".."), { recursive: true });
      writeFileSync(temp, JSON.stringify({ sessions: Object.fromEntries(this.ids) }) + "\n", { mode: 0o600 });
      renameSync(temp, this.path);
    } catch (e) {
      this.warn(`nelze zapsat ${this.path}: ${e.message}`);
    }
  }
}
