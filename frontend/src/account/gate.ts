// At most one account action at a time, each bound to the account signed in when it started.

export interface ActionTicket {
  // False once the account changed underneath the action (other than as the action allowed).
  current(): boolean;
  // The action is about to change the account itself (sign-in, sign-out): that change is expected.
  expectAccountChange(): void;
  end(): void;
}

export interface ActionGate {
  // A ticket, or null while another action runs.
  begin(accountId: string | null): ActionTicket | null;
  busy(): boolean;
  // Tells the gate about an account change. Returns true when an action was running that did not
  // expect it (the caller restores the previous session).
  accountChanged(accountId: string | null): boolean;
}

export const GATE_BUSY_TEXT_KEY = 'account_action_busy';

export function createActionGate(): ActionGate {
  let running: { accountId: string | null; expected: boolean; valid: boolean } | null = null;
  return {
    begin(accountId) {
      if (running) return null;
      const entry = { accountId, expected: false, valid: true };
      running = entry;
      return {
        current: () => entry.valid,
        expectAccountChange: () => void (entry.expected = true),
        end: () => {
          if (running === entry) running = null;
        },
      };
    },
    busy: () => running !== null,
    accountChanged(accountId) {
      if (!running || running.accountId === accountId) return false;
      if (running.expected) {
        running.accountId = accountId;
        running.expected = false;
        return false;
      }
      running.valid = false;
      running = null;
      return true;
    },
  };
}
