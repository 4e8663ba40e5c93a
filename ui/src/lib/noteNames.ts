// Names the notes view makes: free note names, conflict copies, pasted
// attachments, and the pairing of a conflict copy with its original.

import { isUiError } from "./errors";

export const MAX_NAME_TRIES = 999;

export const pad = (n: number, w = 2) => String(n).padStart(w, "0");
export const localDate = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
export const localTime = (d: Date) => `${pad(d.getHours())}:${pad(d.getMinutes())}`;

// The n-th try (from 1) of a free name in a folder.
export function nameTry(folder: string, name: string, n: number, ext = ".md"): string {
  const file = n === 1 ? `${name}${ext}` : `${name} ${n}${ext}`;
  return folder ? `${folder}/${file}` : file;
}

export const isConflict = (e: unknown) => isUiError(e) && e.error.code === "conflict";

// Writes with parentRev 0 under the first free name; a conflict answer means
// the name is taken.
export async function writeFreeName(
  write: (path: string) => Promise<unknown>,
  folder: string,
  name: string,
  ext = ".md",
): Promise<string> {
  for (let n = 1; n <= MAX_NAME_TRIES; n++) {
    const path = nameTry(folder, name, n, ext);
    try {
      await write(path);
      return path;
    } catch (e) {
      if (!isConflict(e)) throw e;
    }
  }
  throw { error: { code: "conflict", message: "could not find a free name", details: {} } };
}

const splitPath = (path: string) => {
  const slash = path.lastIndexOf("/");
  const folder = slash >= 0 ? path.slice(0, slash) : "";
  const file = path.slice(slash + 1);
  const dot = file.lastIndexOf(".");
  return dot > 0 ? { folder, stem: file.slice(0, dot), ext: file.slice(dot) } : { folder, stem: file, ext: "" };
};

// "{name} (conflict from this device YYYY-MM-DD HHMM[ n]).md" beside the note.
export function conflictCopyPath(path: string, when: Date, n = 1): string {
  const { folder, stem, ext } = splitPath(path);
  const stamp = `${localDate(when)} ${pad(when.getHours())}${pad(when.getMinutes())}`;
  const file = `${stem} (conflict from this device ${stamp}${n > 1 ? ` ${n}` : ""})${ext}`;
  return folder ? `${folder}/${file}` : file;
}

export interface ConflictCopy {
  copy: string;
  original: string;
  who: string;
  date: string; // YYYY-MM-DD
  time: string; // HHMM
  counter: number;
}

const CONFLICT = /^(.*) \(conflict from (.+) (\d{4}-\d{2}-\d{2}) (\d{4})(?: (\d+))?\)(\.[^.]*)?$/;

export function parseConflictCopy(path: string): ConflictCopy | undefined {
  const slash = path.lastIndexOf("/");
  const folder = slash >= 0 ? path.slice(0, slash + 1) : "";
  const m = CONFLICT.exec(path.slice(slash + 1));
  if (!m || m[1] === "") return undefined;
  return {
    copy: path,
    original: folder + m[1] + (m[6] ?? ""),
    who: m[2]!,
    date: m[3]!,
    time: m[4]!,
    counter: m[5] ? Number(m[5]) : 1,
  };
}

// Newest stamp first, then by name.
export function sortConflicts(list: ConflictCopy[]): ConflictCopy[] {
  return [...list].sort((x, y) => {
    const sx = `${x.date} ${x.time}`;
    const sy = `${y.date} ${y.time}`;
    if (sx !== sy) return sx < sy ? 1 : -1;
    return x.copy < y.copy ? -1 : x.copy > y.copy ? 1 : 0;
  });
}

const MIME_EXT: Record<string, string> = { "image/jpeg": "jpg", "image/png": "png", "image/gif": "gif", "image/webp": "webp", "image/svg+xml": "svg", "image/bmp": "bmp", "image/avif": "avif" };

// The attachment name of a pasted or dropped file (before making it unique).
export function attachmentName(fileName: string, mime: string, now: Date): string {
  const generic = fileName === "" || /^image\.[A-Za-z0-9]+$/.test(fileName);
  if (!generic) return fileName;
  const ext = MIME_EXT[mime] ?? (mime.split("/")[1] === "jpeg" ? "jpg" : mime.split("/")[1] ?? "png");
  const u = (n: number) => pad(n);
  const stamp = `${now.getUTCFullYear()}${u(now.getUTCMonth() + 1)}${u(now.getUTCDate())}-${u(now.getUTCHours())}${u(now.getUTCMinutes())}${u(now.getUTCSeconds())}`;
  return `Pasted image ${stamp}.${ext}`;
}

export function splitExt(name: string): { stem: string; ext: string } {
  const { stem, ext } = splitPath(name);
  return { stem, ext };
}

// Toggling the task on a line: done gets today's mark, open loses it.
export function toggleTaskLine(line: string, today: string): string | undefined {
  const m = /^([ \t]*(?:> ?[ \t]*)*[-*+] )\[([^\]])\]( .*)?$/u.exec(line);
  if (!m) return undefined;
  const rest = m[3] ?? "";
  if (m[2] === "x" || m[2] === "X") {
    return `${m[1]}[ ]${rest.replace(/ ?✅\uFE0F? ?\d{4}-\d{2}-\d{2}/u, "")}`;
  }
  return `${m[1]}[x]${rest.trimEnd()} ✅ ${today}`;
}

// Mod+Enter on a line: toggles a task, or makes a list item a task.
export function modEnterLine(line: string, today: string): string | undefined {
  const toggled = toggleTaskLine(line, today);
  if (toggled !== undefined) return toggled;
  const item = /^([ \t]*(?:> ?[ \t]*)*(?:[-*+]|\d{1,9}[.)]) )(.*)$/.exec(line);
  if (item) return `${item[1]}[ ] ${item[2]}`;
  return undefined;
}

// Template placeholders.
export function fillTemplate(text: string, vars: { date: string; title: string; time: string }): string {
  return text.split("{{date}}").join(vars.date).split("{{title}}").join(vars.title).split("{{time}}").join(vars.time);
}

export function stripFront(text: string): string {
  const lines = text.split("\n");
  if (lines[0]?.replace(/\r$/, "").trimEnd() !== "---") return text;
  for (let i = 1; i < lines.length; i++)
    if (lines[i]!.replace(/\r$/, "").trimEnd() === "---") return lines.slice(i + 1).join("\n");
  return text;
}

export function dailyText(template: string | undefined, date: string, time: string): string {
  const body = fillTemplate(stripFront(template ?? "# {{date}}\n\n## Captured\n"), { date, title: date, time });
  return `---\ntype: daily\ncreated: ${date}\n---\n${body}`;
}
