import { formatSize } from "../lib/budget";

// What an import found and did, per collection.

export type { ImportCollection, ImportReport as ImportAnswer } from "../lib/commands";
import type { ImportReport as ImportAnswer } from "../lib/commands";

export function importComplete(reports: readonly ImportAnswer[]): boolean {
  return reports.every((r) =>
    (r.collections ?? []).every((c) => (c.failed ?? []).length === 0 && (c.written ?? 0) + (c.unchanged ?? 0) === (c.found ?? 0)),
  );
}

export function ImportReport({ report }: { report: ImportAnswer }) {
  const rows = report.collections ?? [];
  const failures = rows.flatMap((c) => c.failed ?? []);
  const skipped = report.skipped ?? [];
  return (
    <div className="import-report">
      <table>
        <thead>
          <tr>
            <th>From</th>
            <th>To</th>
            <th>Found</th>
            <th>{report.dryRun ? "To copy" : "Copied"}</th>
            <th>Already there</th>
            <th>Not imported</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((c, i) => (
            <tr key={i}>
              <td>{c.source ?? ""}</td>
              <td>{c.target || "the vault's top folder"}</td>
              <td>
                {c.found ?? 0}
                {typeof c.bytes === "number" ? ` (${formatSize(c.bytes)})` : ""}
              </td>
              <td>{c.written ?? 0}</td>
              <td>{c.unchanged ?? 0}</td>
              <td>{(c.failed ?? []).length}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {failures.length ? (
        <>
          <p>Items not imported</p>
          <ul>
            {failures.map((f, i) => (
              <li key={i}>
                {f.item}: {f.reason}
              </li>
            ))}
          </ul>
        </>
      ) : null}
      {skipped.length ? <p>{skipped.map((s) => `Left out: ${s.item} (${s.reason})`).join("; ")}</p> : null}
    </div>
  );
}
