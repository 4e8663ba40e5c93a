#!/usr/bin/env node
// Writes ui/src/lib/commands.ts from the program's one command list
// (app/commands/command_list.inc) and the arguments record each command is
// bound to, so the page can only call commands that exist, with the
// arguments their records read.
//
//   node scripts/commands.mjs           rewrite the file
//   node scripts/commands.mjs --check   fail when the file is stale (the UI build)
//
// The records are read from the C++ source: the file that binds a command's
// body (`TARNELO_BODY(name, Record, &body)`) and the headers it includes
// hold the `struct Record` with its `json_fields()`.
// A member read with `field` is required unless it is a std::optional;
// `field_default` members may be left out; an answer's `field_or_null`
// member is always there, null when empty; a std::optional of a
// std::optional is left out or null. A type this script cannot map
// stops it with the record and member named: a new kind of member needs a
// line here, never a silent `unknown`.
import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const ui = join(dirname(fileURLToPath(import.meta.url)), "..");
const repo = join(ui, "..");
export const COMMAND_LIST = join(repo, "app/commands/command_list.inc");
export const OUTPUT = join(ui, "src/lib/commands.ts");

class GenError extends Error {}

function read(path) {
  return readFileSync(path, "utf8");
}

function sourceFiles(dir, out = []) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) {
      if (e.name !== "tests") sourceFiles(p, out);
    } else if (/\.(cpp|hpp)$/.test(e.name)) out.push(p);
  }
  return out;
}

// Include roots: the repository (app/...) and each library's include folder.
function includeRoots() {
  const roots = [repo];
  for (const top of ["libs", "platform"]) {
    const base = join(repo, top);
    if (!existsSync(base)) continue;
    for (const e of readdirSync(base, { withFileTypes: true }))
      if (e.isDirectory() && existsSync(join(base, e.name, "include"))) roots.push(join(base, e.name, "include"));
  }
  return roots;
}

function resolveInclude(name, from, roots) {
  for (const root of [dirname(from), ...roots]) {
    const p = join(root, name);
    if (existsSync(p)) return p;
  }
  return undefined;
}

// The file and everything it includes with quotes, depth first.
function withIncludes(file, roots, seen = new Set()) {
  if (seen.has(file)) return seen;
  seen.add(file);
  for (const m of read(file).matchAll(/^#include "([^"]+)"/gm)) {
    const p = resolveInclude(m[1], file, roots);
    if (p) withIncludes(p, roots, seen);
  }
  return seen;
}

function stripComments(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/\/\/[^\n]*/g, "");
}

// The body of `struct Name {...}` in text, or undefined.
function structBody(text, name) {
  const re = new RegExp(`\\bstruct\\s+${name}\\s*\\{`, "g");
  if (!re.exec(text)) return undefined;
  return bracedFrom(text, re.lastIndex);
}

// The text from just after an opening brace to its closing brace.
function bracedFrom(text, start) {
  let depth = 1;
  let i = start;
  for (; i < text.length && depth > 0; i++) {
    if (text[i] === "{") depth++;
    else if (text[i] === "}") depth--;
  }
  return text.slice(start, i - 1);
}

// Splits "a, b<c, d>, e" at top-level commas.
function splitTop(text) {
  const parts = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "<" || c === "(") depth++;
    else if (c === ">" || c === ")") depth--;
    else if (c === "," && depth === 0) {
      parts.push(text.slice(start, i).trim());
      start = i + 1;
    }
  }
  if (text.slice(start).trim()) parts.push(text.slice(start).trim());
  return parts;
}

const NUMBERS = new Set([
  "int", "unsigned", "long", "double", "float", "std::size_t", "size_t",
  ...["8", "16", "32", "64"].flatMap((n) => [`std::int${n}_t`, `std::uint${n}_t`, `int${n}_t`, `uint${n}_t`]),
]);

class Generator {
  constructor() {
    this.roots = includeRoots();
    this.files = new Map(); // path -> comment-free text
    this.enums = undefined;
  }

  text(file) {
    if (!this.files.has(file)) this.files.set(file, stripComments(read(file)));
    return this.files.get(file);
  }

  // Enum words declared anywhere in the program: EnumWords<T>::words.
  enumWords(type) {
    if (!this.enums) {
      this.enums = new Map();
      for (const file of [...sourceFiles(join(repo, "app")), ...sourceFiles(join(repo, "libs"))]) {
        const text = this.text(file);
        for (const m of text.matchAll(/struct\s+EnumWords<\s*([A-Za-z_:0-9]+)\s*>\s*\{/g)) {
          const body = bracedFrom(text, m.index + m[0].length);
          const table = body.slice(body.search(/\bwords\b/));
          const words = [...table.matchAll(/"([^"]*)"\)?\s*,\s*[A-Za-z_:0-9]+::[A-Za-z_0-9]+/g)].map((w) => w[1]);
          if (words.length === 0) throw new GenError(`EnumWords<${m[1]}> in ${relative(repo, file)}: no words read`);
          const short = m[1].split("::").pop();
          this.enums.set(short, words);
        }
      }
    }
    return this.enums.get(type.split("::").pop());
  }

  // The TypeScript type of a C++ member type.
  tsType(cpp, where, files, answer = false) {
    const t = cpp.replace(/\s+/g, " ").replace(/\bconst\b/g, "").trim();
    const generic = /^([A-Za-z_:0-9]+)\s*<(.*)>$/.exec(t);
    if (generic) {
      const [, outer, inner] = generic;
      const args = splitTop(inner);
      if (outer === "std::optional")
        return answer ? `${wrap(this.tsType(args[0], where, files, answer))} | null` : this.tsType(args[0], where, files, answer);
      if (outer === "std::vector") return `${wrap(this.tsType(args[0], where, files, answer))}[]`;
      if (outer === "std::map" && /^std::string$/.test(args[0])) return `Record<string, ${this.tsType(args[1], where, files, answer)}>`;
      throw new GenError(`${where}: no mapping for ${t}`);
    }
    if (t === "std::string") return "string";
    if (t === "bool") return "boolean";
    if (NUMBERS.has(t)) return "number";
    if (t === "nlohmann::json" || t === "json" || t === "nlohmann::ordered_json") return "unknown";
    // Ids are written as their text.
    if (/^(contracts::)?(Ulid|VaultId|ServerId|RunId|ConversationId|MessageId|ItemId)$/.test(t)) return "string";
    const words = this.enumWords(t);
    if (words) return words.map((w) => JSON.stringify(w)).join(" | ");
    const nested = this.record(t.split("::").pop(), files, where, answer);
    // A record inside an answer is declared under its own name too.
    if (nested && answer) return this.named(t.split("::").pop(), files, nested, where);
    if (nested) return nested;
    throw new GenError(`${where}: no mapping for ${t}`);
  }

  // The json_name of struct cpp in files, or undefined.
  jsonNameOf(cpp, files) {
    for (const file of files) {
      const body = structBody(this.text(file), cpp);
      const m = body && /json_name\s*=\s*"([^"]+)"/.exec(body);
      if (m) return m[1];
    }
    return undefined;
  }

  // Keeps an answer record's shape under its json_name and answers the name;
  // two records of one name must have one shape.
  named(cpp, files, shape, where) {
    const name = this.jsonNameOf(cpp, files);
    if (!name) return shape;
    const known = this.answerTypes.get(name);
    if (known !== undefined && known !== shape) throw new GenError(`${where}: two answer records are named ${name}`);
    this.answerTypes.set(name, shape);
    return name;
  }

  // The TypeScript object type of a record found in files, or undefined.
  // Read as arguments, an optional member may be missing or null and a
  // defaulted one missing; written as an answer, an optional member is left
  // out when empty and every other member is there.
  record(name, files, where, answer = false) {
    for (const file of files) {
      const body = structBody(this.text(file), name);
      if (body === undefined) continue;
      if (!/json_fields\s*\(/.test(body)) {
        // A wrapper read by a ReadTraits of its own: one member `value`,
        // read as that member (a word, or its map form).
        const wrapped = /^\s*([^;]+?)\s+value\s*(?:=[^;]*)?;\s*$/.exec(body);
        if (wrapped) return this.tsType(wrapped[1], `${name}.value`, files, answer);
        continue;
      }
      const at = `${name} (${relative(repo, file)})`;
      const members = new Map();
      const decls = body.slice(0, body.search(/static\s+constexpr/));
      for (const d of decls.split(";")) {
        const m = /^\s*(.+?)\s+([A-Za-z_][A-Za-z_0-9]*)\s*(?:=[^]*|\{[^]*\})?\s*$/.exec(d.replace(/\s+/g, " "));
        if (m) members.set(m[2], m[1]);
      }
      const fields = [...body.matchAll(/\bfield(_default|_or_null)?\(\s*"([^"]+)"\s*,\s*&[A-Za-z_:0-9]+::([A-Za-z_0-9]+)\s*\)/g)];
      if (fields.length === 0) return "Record<string, never>";
      const lines = fields.map(([, kind, key, member]) => {
        const cpp = members.get(member);
        if (!cpp) throw new GenError(`${at}: no member ${member}`);
        const optional = cpp.replace(/\s+/g, "").startsWith("std::optional<");
        const dflt = kind === "_default";
        // Written, the member's own std::optional is whether it is there; an
        // optional inside it (or in a list) is written as null.
        const own = answer && optional ? /^std::optional\s*<(.*)>$/.exec(cpp.replace(/\s+/g, " ").trim())[1] : cpp;
        const type = this.tsType(own, `${at}.${member}`, files, answer);
        const key_ = /^[A-Za-z_$][A-Za-z_$0-9]*$/.test(key) ? key : JSON.stringify(key);
        // Written as null when empty, never left out.
        if (answer && kind === "_or_null") return `${key_}: ${type} | null`;
        if (answer) return `${key_}${optional ? "?" : ""}: ${type}`;
        return `${key_}${dflt || optional ? "?" : ""}: ${type}${optional ? " | null" : ""}`;
      });
      return `{ ${lines.join("; ")} }`;
    }
    if (where === undefined) return undefined;
    return undefined;
  }

  commands() {
    const list = read(COMMAND_LIST);
    const commands = [
      ...list.matchAll(
        /^TARNELO_COMMAND\(\s*([a-z_0-9]+)\s*,\s*([A-Za-z_:0-9]+)\s*,\s*([a-z_0-9]+)\s*,\s*([A-Za-z]+)\s*,\s*([A-Za-z_0-9]+(?:\[\])?)\s*\)/gm,
      ),
    ].map((m) => ({ name: m[1], record: m[2], answer: m[5] }));
    if (commands.length === 0) throw new GenError(`no commands in ${relative(repo, COMMAND_LIST)}`);
    // Where each command's body is bound.
    const registered = new Map();
    for (const file of sourceFiles(join(repo, "app"))) {
      for (const m of this.text(file).matchAll(/^\s*TARNELO_BODY\(\s*([a-z_0-9]+)\s*,\s*([A-Za-z_:0-9]+)\s*,/gm))
        registered.set(m[1], { file, record: m[2] });
    }
    // Where each answer record is named.
    const answered = new Map();
    for (const file of sourceFiles(join(repo, "app"))) {
      for (const m of this.text(file).matchAll(/^\s*TARNELO_ANSWER\(\s*([a-z_0-9]+)\s*,\s*([A-Za-z_:0-9<>\s]+?)\s*\)/gm))
        answered.set(m[1], { file, type: m[2] });
    }
    this.answerTypes = new Map(); // json_name -> TypeScript object type
    return commands.map(({ name, record, answer }) => {
      const result = this.answerOf(name, answer, answered.get(name));
      if (record === "Empty") return { name, args: "Record<string, never>", answer: result };
      const at = registered.get(name);
      if (!at) throw new GenError(`${name}: its body is bound nowhere in app/`);
      const file = at.file;
      // The struct the binding names (unity builds give records distinct
      // names), else the table's own name for it.
      const files = [...withIncludes(file, this.roots)];
      const args = this.record((at.record ?? record).split("::").pop(), files);
      if (!args) throw new GenError(`${name}: no struct ${record} with json_fields in ${relative(repo, file)} or its headers`);
      return { name, args, answer: result };
    });
  }

  // The TypeScript answer type of a row whose answer column names a record
  // (its type kept under the record's json_name), or undefined for Json.
  answerOf(name, column, at) {
    if (column === "Json") return undefined;
    if (!at) throw new GenError(`${name}: answers ${column}, but no TARNELO_ANSWER names its record in app/`);
    const type = at.type.replace(/\s+/g, "");
    const list = /^std::vector<(.+)>$/.exec(type);
    const cpp = (list ? list[1] : type).split("::").pop();
    const files = [...withIncludes(at.file, this.roots)];
    const jsonName = this.jsonNameOf(cpp, files);
    if (!jsonName) throw new GenError(`${name}: no struct ${cpp} with a json_name in ${relative(repo, at.file)} or its headers`);
    if (column !== jsonName + (list ? "[]" : "")) throw new GenError(`${name}: the table answers ${column}, the record is ${jsonName}`);
    const shape = this.record(cpp, files, `${name} answer`, true);
    if (!shape) throw new GenError(`${name}: no struct ${cpp} with json_fields`);
    this.named(cpp, files, shape, `${name} answer`);
    return list ? `${jsonName}[]` : jsonName;
  }
}

function wrap(type) {
  return /[|&]/.test(type) ? `(${type})` : type;
}

export function generate() {
  const gen = new Generator();
  const commands = gen.commands();
  const out = [];
  out.push("// Generated by ui/scripts/commands.mjs from app/commands/command_list.inc and");
  out.push("// the arguments record each command reads; do not edit. `npm run commands`");
  out.push("// rewrites it; the UI build and its unit tests fail while it is stale.");
  out.push("// Answers written as records in the program are declared here, the others");
  out.push("// once, in ./answers.ts.");
  out.push("");
  out.push('import type { CommandAnswers } from "./answers";');
  out.push("");
  out.push("export const COMMAND_NAMES = [");
  for (const c of commands) out.push(`  ${JSON.stringify(c.name)},`);
  out.push("] as const;");
  out.push("");
  out.push("export type CommandName = (typeof COMMAND_NAMES)[number];");
  out.push("");
  out.push("// What each command's arguments record reads.");
  out.push("export interface CommandArgs {");
  for (const c of commands) out.push(`  ${c.name}: ${c.args};`);
  out.push("}");
  out.push("");
  out.push("// The answer records, under their names in the program.");
  for (const [name, shape] of [...gen.answerTypes].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)))
    out.push(`export type ${name} = ${shape};`);
  out.push("");
  out.push("// What each command answering a record answers.");
  out.push("export interface RecordAnswers {");
  for (const c of commands) if (c.answer) out.push(`  ${c.name}: ${c.answer};`);
  out.push("}");
  out.push("");
  out.push("type AllAnswers = CommandAnswers & RecordAnswers;");
  out.push("export type CommandAnswer<K extends CommandName> = AllAnswers[K];");
  out.push("");
  out.push("// Every command has one answer type, here or in ./answers.ts, and nothing");
  out.push("// else has one.");
  out.push("type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;");
  out.push("export const ANSWERS_MATCH_COMMANDS: Same<keyof CommandAnswers | keyof RecordAnswers, CommandName> = true;");
  out.push("export const ANSWERS_DECLARED_ONCE: Same<keyof CommandAnswers & keyof RecordAnswers, never> = true;");
  out.push("");
  return out.join("\n");
}

function main() {
  const check = process.argv.includes("--check");
  let text;
  try {
    text = generate();
  } catch (e) {
    if (!(e instanceof GenError)) throw e;
    console.error(`commands: ${e.message}`);
    process.exit(1);
  }
  const current = existsSync(OUTPUT) ? read(OUTPUT) : "";
  if (current === text) return;
  if (check) {
    console.error(`commands: ${relative(repo, OUTPUT)} is stale; run \`npm run commands\` in ui/`);
    process.exit(1);
  }
  writeFileSync(OUTPUT, text);
  console.log(`commands: wrote ${relative(repo, OUTPUT)}`);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) main();
