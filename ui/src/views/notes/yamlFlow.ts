// Front-matter values written in YAML flow form, by our own rules: a text
// stays plain unless YAML would read it as something else.

export type FlowValue = null | boolean | number | string | FlowValue[] | { [key: string]: FlowValue };

const RESERVED = new Set(["null", "Null", "NULL", "~", "true", "True", "TRUE", "false", "False", "FALSE"]);
const INF = /^[-+]?\.(?:inf|Inf|INF)$/;
const NAN = /^\.(?:nan|NaN|NAN)$/;
const HEX = /^0x[0-9a-fA-F]+$/;
const OCT = /^0o[0-7]+$/;
const DECIMAL = /^[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?$/;
const BAD_START = new Set(["[", "{", '"', "'", "!", "&", "*", "?", "|", ">", "%", "@", "`", "#", ",", "]", "}", ":"]);

export function needsQuotes(text: string, inFlow: boolean): boolean {
  if (text === "") return true;
  if (/^\s|\s$/.test(text)) return true;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(text)) return true;
  if (text.includes(": ") || text.includes(" #") || text.endsWith(":")) return true;
  if (BAD_START.has(text[0]!)) return true;
  if (text === "-" || text.startsWith("- ")) return true;
  if (inFlow && /[,[\]{}]/.test(text)) return true;
  if (RESERVED.has(text) || INF.test(text) || NAN.test(text) || HEX.test(text) || OCT.test(text) || DECIMAL.test(text))
    return true;
  return false;
}

function number(n: number): string {
  if (!Number.isFinite(n)) return "null";
  if (Number.isInteger(n) && Math.abs(n) < 1e21) return Object.is(n, -0) ? "0" : String(n);
  const s = String(n);
  return /[.eE]/.test(s) ? s : `${s}.0`;
}

function text(t: string, inFlow: boolean): string {
  return needsQuotes(t, inFlow) ? JSON.stringify(t) : t;
}

export function writeFlow(value: FlowValue, inFlow = false): string {
  if (value === null || value === undefined) return "null";
  if (typeof value === "boolean") return value ? "true" : "false";
  if (typeof value === "number") return number(value);
  if (typeof value === "string") return text(value, inFlow);
  if (Array.isArray(value)) return `[${value.map((v) => writeFlow(v, true)).join(", ")}]`;
  return `{${Object.entries(value)
    .map(([k, v]) => `${text(k, true)}: ${writeFlow(v, true)}`)
    .join(", ")}}`;
}
