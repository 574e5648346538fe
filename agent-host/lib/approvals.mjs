// Approval requests waiting for the Server's answer, by id across all conversations.
import { randomInt } from "node:crypto";

export class Approvals {
  constructor() {
    // A fresh start point, so ids of a restarted host do not meet requests still open in a conversation.
    this.next = randomInt(1, 0x7fffffff);
    this.waiting = new Map();
  }

  /** Registers a request; `onAnswer({ allow, remember, message, interrupt })` is called once. Returns its id. */
  open(onAnswer, expirySeconds) {
    const id = this.next;
    this.next = this.next >= 0xffffffff ? 1 : this.next + 1;
    const timer = setTimeout(() => this.withdraw(id, "Na schválení nikdo neodpověděl včas."), expirySeconds * 1000);
    timer.unref?.();
    this.waiting.set(id, { onAnswer, timer });
    return id;
  }

  settle(id, answer) {
    const entry = this.waiting.get(id);
    if (!entry) return false;
    this.waiting.delete(id);
    clearTimeout(entry.timer);
    entry.onAnswer(answer);
    return true;
  }

  /** The Server's decision; false for an id that is not waiting. */
  answer(id, allow, remember) {
    return this.settle(id, { allow, remember });
  }

  /** Denies a request nobody will answer any more. */
  withdraw(id, message, interrupt = false) {
    return this.settle(id, { allow: false, message, interrupt });
  }
}
