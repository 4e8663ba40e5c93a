// What the frame says when the window's page was loaded again after its
// process ended, and about the unsaved text the shell kept for it.

export const RESTARTED_TEXT = "The window’s content stopped unexpectedly and was loaded again.";

function noteName(path: string): string {
  const file = path.slice(path.lastIndexOf("/") + 1);
  return file.toLowerCase().endsWith(".md") ? file.slice(0, -3) : file;
}

export function keptText(paths: string[]): string {
  if (paths.length === 0) return "";
  const where = paths.length === 1 ? `“${noteName(paths[0]!)}”` : `${paths.length} notes`;
  return `Text you had not saved in ${where} was kept: restore it to save it, or discard it.`;
}
