// The one way the page reaches the program: commands through the shell's
// bridge and the shell's events on "tarnelo://event".

export interface ShellBridge {
  invoke(name: string, payload: unknown): Promise<unknown>;
  listen(event: string, fn: (payload: unknown) => void): () => void;
}

export interface UiError {
  error: { code: string; message: string; details: unknown };
}

declare global {
  interface Window {
    __tarneloShell?: ShellBridge;
    tarnelo?: { local: CommandClient; journal: string[] };
  }
}

export const EVENT_NAME = "tarnelo://event";

// Every failure reaches the caller in one form, whatever the shell rejected
// with.
export function normaliseFailure(value: unknown): UiError {
  if (
    typeof value === "object" &&
    value !== null &&
    "error" in value &&
    typeof (value as { error: unknown }).error === "object" &&
    (value as { error: unknown }).error !== null
  ) {
    const inner = (value as { error: Record<string, unknown> }).error;
    if ("code" in inner && "message" in inner) return value as UiError;
  }
  if (typeof value === "string") return { error: { code: "internal", message: value, details: {} } };
  if (value instanceof Error) return { error: { code: "internal", message: value.message, details: {} } };
  return { error: { code: "internal", message: "the shell command failed", details: { cause: String(value) } } };
}

export interface CommandClient {
  call(name: string, args?: Record<string, unknown>): Promise<unknown>;
}

export function makeClient(shell: ShellBridge, journal: string[]): CommandClient {
  return {
    async call(name, args = {}) {
      journal.push(`call:${name}`);
      try {
        const answer = await shell.invoke(name, { args });
        journal.push(`answer:${name}`);
        return answer;
      } catch (failure) {
        journal.push(`failure:${name}`);
        throw normaliseFailure(failure);
      }
    },
  };
}
