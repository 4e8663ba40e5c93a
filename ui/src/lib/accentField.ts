// The accent colour's text field: up to 7 characters, "#" added when
// missing, applied only as "#RRGGBB", shown upper-case.

export function accentField(typed: string): { shown: string; apply?: string } {
  let text = typed.trim().slice(0, 7);
  if (text !== "" && !text.startsWith("#")) text = ("#" + text).slice(0, 7);
  const shown = text.toUpperCase();
  return /^#[0-9A-F]{6}$/.test(shown) ? { shown, apply: shown } : { shown };
}
