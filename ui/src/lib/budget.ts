// Which local models fit this machine, from what `hardware_info` reports.

export interface Hardware {
  cpus?: number;
  memoryBytes?: number;
  gpus?: { name: string; memoryBytes: number }[];
}

export const LOCAL_MODELS = [
  { model: "llama3.2:3b", label: "Llama 3.2, 3B: quick answers, light summaries", gib: 4 },
  { model: "qwen2.5:7b", label: "Qwen 2.5, 7B: good everyday answers about your notes", gib: 8 },
  { model: "qwen2.5:14b", label: "Qwen 2.5, 14B: better reasoning, slower", gib: 16 },
  { model: "qwen2.5:32b", label: "Qwen 2.5, 32B: close to hosted models, needs a large machine", gib: 32 },
] as const;

const GIB = 1024 ** 3;

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 ** 2) return `${Math.round(bytes / 1024)} KB`;
  if (bytes < GIB) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / GIB).toFixed(1)} GB`;
}

function gib(bytes: number): string {
  return String(Math.round((bytes / GIB) * 10) / 10);
}

export interface Budget {
  gib?: number;
  reason: string;
  fits: (typeof LOCAL_MODELS)[number][];
  chosen?: string;
}

// The largest card memory when a card reports memory; else half the machine's
// memory; else nothing. (No card reports memory shared with the system, so
// the shared-memory factor never applies here.)
export function modelBudget(hw: Hardware | undefined): Budget {
  const cards = (hw?.gpus ?? []).filter((g) => typeof g.memoryBytes === "number" && g.memoryBytes > 0);
  let budget: number | undefined;
  let reason: string;
  if (cards.length > 0) {
    const most = Math.max(...cards.map((g) => g.memoryBytes));
    budget = most / GIB;
    reason = `a graphics card with ${gib(most)} GB of memory`;
  } else if (typeof hw?.memoryBytes === "number" && hw.memoryBytes > 0) {
    budget = (hw.memoryBytes * 0.5) / GIB;
    reason = `${gib(hw.memoryBytes)} GB of memory and no graphics card the app can see`;
  } else {
    reason = "a machine that did not report its memory";
  }
  const fits = budget === undefined ? [] : LOCAL_MODELS.filter((m) => m.gib <= budget! + 0.5);
  return { gib: budget, reason, fits, chosen: fits.length ? fits[fits.length - 1]!.model : undefined };
}

export function machineText(hw: Hardware): string {
  let text = `This machine has ${hw.cpus ?? 0} cores`;
  if (typeof hw.memoryBytes === "number") text += ` and ${formatSize(hw.memoryBytes)} of memory`;
  for (const g of hw.gpus ?? []) text += `, ${g.name} (${formatSize(g.memoryBytes)})`;
  return text;
}
