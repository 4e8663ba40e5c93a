// One failure form for every caller: views show `error.message` and branch on
// `error.code`, whatever the shell or the fixture rejected with.

export interface UiError {
  error: { code: string; message: string; details: unknown };
}

export function isUiError(value: unknown): value is UiError {
  if (typeof value !== "object" || value === null || !("error" in value)) return false;
  const inner = value.error;
  return typeof inner === "object" && inner !== null && "code" in inner && "message" in inner;
}

export function normaliseFailure(value: unknown): UiError {
  if (isUiError(value)) return value;
  if (typeof value === "string") return { error: { code: "internal", message: value, details: {} } };
  if (value instanceof Error) return { error: { code: "internal", message: value.message, details: {} } };
  return { error: { code: "internal", message: "the shell command failed", details: { cause: String(value) } } };
}

export function uiError(code: string, message: string, details: unknown = {}): UiError {
  return { error: { code, message, details } };
}

// A keychain failure of the desktop's secret store whose unlock or create
// prompt was cancelled or closed: the store answers with its own object
// paths ("No such secret collection at path: /org/freedesktop/secrets/…"),
// which say nothing to the user.
export function keyringLocked(message: string): boolean {
  return (
    /^keychain \S+: /.test(message) &&
    (/No such secret collection/.test(message) || /\/org\/freedesktop\/secrets\b/.test(message) || /\b(prompt|dismissed|locked|cancell?ed)\b/i.test(message))
  );
}

export const KEYRING_LOCKED =
  "The system keyring stayed locked: its password prompt was cancelled or closed, so Tarnelo could not keep its keys there. Try again to be asked once more.";

// The text a view shows for any failure it caught.
export function failureText(value: unknown): string {
  const message = normaliseFailure(value).error.message;
  return keyringLocked(message) ? KEYRING_LOCKED : message;
}

// The provider whose key its service refused, when a text is the provider
// error's own "provider {id}: authentication failed" (the service's words
// may follow it).
export function refusedKeyOf(text: string): string | undefined {
  return /^provider (\S+): authentication failed(?::|\.|$)/.exec(text)?.[1];
}

// A provider error followed by what to do about it, where the text alone
// says nothing of that: a refused key is checked where it is kept.
export function withProviderAdvice(text: string): string {
  const id = refusedKeyOf(text);
  if (id === undefined) return text;
  return `${text.replace(/[.\s]+$/, "")}. The service refused the key: check the key of ${id} in Settings › Helper › AI services and keys (Edit, type the key again, then Test).`;
}
