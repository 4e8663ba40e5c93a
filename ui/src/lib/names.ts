// Profile and user names on servers: cleaned as typed, then checked.

export const NAME_RULE = "Letters, digits, - . _ and other punctuation; no spaces, @ or /; at most 64 characters.";

// Leading blanks go; every run of blanks inside becomes one "-".
export function cleanName(typed: string): string {
  return typed.replace(/^\s+/u, "").replace(/\s+/gu, "-");
}

// The reason a non-empty name is refused, or undefined when it is fine.
export function nameProblem(name: string): string | undefined {
  if (name === "") return undefined;
  if ([...name].length > 64) return "A name has at most 64 characters.";
  if (/[@/]/.test(name)) return "A name cannot contain @ or /.";
  // eslint-disable-next-line no-control-regex
  if (/[\s\u0000-\u001f\u007f]/u.test(name)) return "A name cannot contain spaces or control characters.";
  return undefined;
}

// The name this device gets unless the user types another.
export function defaultDeviceName(platform: string | undefined): string {
  const p = platform ?? "";
  if (p.startsWith("windows")) return "Windows PC";
  if (p.startsWith("mac")) return "Mac";
  if (p.startsWith("linux")) return "Linux laptop";
  return "My laptop";
}

// Phones follow their own capability branches (folder pickers, the platform
// scanner); this desktop build never runs on one.
export function isPhonePlatform(platform: string | undefined): boolean {
  return platform === "android" || platform === "ios";
}
