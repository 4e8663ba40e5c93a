// The fixture's answers for the assistant and capture: conversations kept in
// memory, a scripted turn for every send (text, a tool call, a citation, a
// confirmation it waits for, more text and done), uploads, filing, mirroring,
// model changes, and the two capture commands.

import type { PageEvent } from "../lib/bus";
import { uiError } from "../lib/errors";

type Json = Record<string, unknown>;
type Answer = (args: Json) => unknown;

// Where the desktop puts the files it hands over.
export const INTAKE = "/home/ada/.local/share/com.tarnelo.app/intake/";

export interface ChatSeed {
  conversations?: Json[];
  // Milliseconds between the scripted turn's steps.
  stepMs?: number;
}

export function chatSample() {
  return {
    conversations: [
      {
        id: "CH1",
        title: "Where did I put the seed list?",
        updatedAt: "2026-12-16T17:20:00Z",
        where: "device",
        mirror: false,
        endpoint: "device:llama3",
        vault: "V1",
        server: null,
        serverConversation: null,
        messages: [
          { role: "user", content: "Where did I put the seed list?", citations: [], toolCalls: [] },
          { role: "assistant", content: "", citations: [], toolCalls: [{ name: "search", arguments: { query: "seed list" } }] },
          { role: "tool", content: '{"hits":[{"title":"Ideas","heading":"Garden","path":"Ideas.md","snippet":"seed list for spring"}]}', citations: [], toolCalls: [] },
          {
            role: "assistant",
            content: "It is in [[Ideas]] under **Garden**:\n\n- tomatoes\n- basil\n\nSee https://seeds.example/list for more.",
            citations: [{ vault: "V1", path: "Ideas.md", anchor: "Garden" }],
            toolCalls: [],
          },
        ],
      },
    ] as Json[],
    uploads: 0,
    next: 2,
    // Confirmations the scripted turn waits for: id → what to do after.
    waiting: {} as Record<string, (allow: boolean) => void>,
    stopping: {} as Record<string, () => void>,
    stepMs: 40,
  };
}

export type ChatData = ReturnType<typeof chatSample>;

export function seedChat(data: ChatData, seed: ChatSeed | undefined): ChatData {
  if (!seed) return data;
  return { ...data, conversations: seed.conversations ?? data.conversations, stepMs: seed.stepMs ?? data.stepMs };
}

const text = (args: Json, key: string) => (typeof args[key] === "string" ? args[key] : "");
// The program leaves out a conversation's vault, space, server and server
// copy when it has none.
const KNOWN_ONLY = ["vault", "space", "server", "serverConversation"];
const known = (c: Json): Json => Object.fromEntries(Object.entries(c).filter(([k, v]) => !(KNOWN_ONLY.includes(k) && (v === null || v === undefined))));
// A conversation's entry, as chat_list and chat_start answer it.
const row = (c: Json) => known({ id: c.id, title: c.title, updatedAt: c.updatedAt, where: c.where, mirror: c.mirror, endpoint: c.endpoint, vault: c.vault, server: c.server, serverConversation: c.serverConversation });

export function chatAnswers(data: () => ChatData, deps: { vaultExists(id: string): boolean; fileExists(vault: string, path: string): boolean; writeFile(vault: string, path: string, text: string): void }, emit: (e: PageEvent) => void): Record<string, Answer> {
  const find = (args: Json) => {
    const id = text(args, "conversation");
    const c = data().conversations.find((x) => x.id === id);
    if (!c) throw uiError("not_found", `no conversation ${id}`);
    return c;
  };
  const messages = (c: Json) => c.messages as Json[];

  // The scripted turn: steps on a timer; the confirm waits for chat_confirm.
  function play(c: Json, question: string) {
    const id = c.id as string;
    const step = (s: Json) => emit({ type: "chat", conversation: id, step: s });
    const words = `Here is what I found about ${question.slice(0, 40)}: the **seed list** is in [[Ideas]].`.split(/(?= )/);
    const confirmId = `K${data().next++}`;
    const first: Json[] = [
      ...words.slice(0, 4).map((w) => ({ kind: "text", text: w })),
      { kind: "toolCall", name: "search", arguments: { query: "seed list" } },
      { kind: "citation", vault: "V1", path: "Ideas.md", anchor: "Garden" },
      ...words.slice(4).map((w) => ({ kind: "text", text: w })),
      { kind: "confirm", id: confirmId, action: "move", vault: "V1", path: "Ideas.md", to: "Garden/Ideas.md", rewrites: 3 },
    ];
    const answer = words.join("");
    // As the program does: what the answer had said is stored, marked.
    let said = "";
    data().stopping[id] = () => {
      delete data().stopping[id];
      delete data().waiting[confirmId];
      stopped = true;
      if (said !== "") messages(c).push({ role: "assistant", content: `${said}\n[stopped here; the answer is not complete]`, citations: [], toolCalls: [] });
      step({ kind: "error", message: "the turn was stopped" });
    };
    let stopped = false;
    const run = (list: Json[], then?: () => void) => {
      let i = 0;
      const tick = () => {
        if (stopped) return;
        if (i < list.length) {
          const next = list[i++]!;
          if (next.kind === "text") said += String(next.text);
          step(next);
          setTimeout(tick, data().stepMs);
        } else then?.();
      };
      setTimeout(tick, data().stepMs);
    };
    run(first, () => {
      data().waiting[confirmId] = (allow) => {
        const tail = allow ? " I moved it to Garden/Ideas.md." : " I left it where it is.";
        delete data().stopping[id];
        run([{ kind: "text", text: tail }, { kind: "done", usage: { inputTokens: 1200, outputTokens: 80 } }], undefined);
        messages(c).push({ role: "assistant", content: "", citations: [], toolCalls: [{ name: "search", arguments: { query: "seed list" } }] });
        messages(c).push({ role: "tool", content: '{"hits":[]}', citations: [], toolCalls: [] });
        messages(c).push({ role: "assistant", content: answer + tail, citations: [{ vault: "V1", path: "Ideas.md", anchor: "Garden" }], toolCalls: [] });
      };
    });
  }

  return {
    chat_list: () => data().conversations.map(row),
    chat_get: (args) => {
      const c = find(args);
      const { messages: m, ...conversation } = c;
      return structuredClone({ conversation: known(conversation), messages: m });
    },
    chat_start: (args) => {
      const endpoint = text(args, "endpoint");
      if (!endpoint) throw uiError("bad_request", "endpoint is required");
      const title = text(args, "title");
      if (Array.from(title).length > 48) throw uiError("bad_request", "the title is longer than 48 characters");
      const device = endpoint.startsWith("device:");
      const c: Json = {
        id: `CH${data().next++}`,
        title: title || "New conversation",
        updatedAt: new Date().toISOString(),
        where: device ? "device" : "server",
        mirror: false,
        endpoint,
        vault: text(args, "vault") || null,
        server: device ? null : endpoint.split(":")[1],
        serverConversation: null,
        messages: [],
      };
      data().conversations.unshift(c);
      return row(c);
    },
    chat_send: (args) => {
      const c = find(args);
      const t = text(args, "text");
      if (!t.trim()) throw uiError("bad_request", "text is empty");
      messages(c).push({ role: "user", content: t, citations: [], toolCalls: [] });
      c.updatedAt = new Date().toISOString();
      play(c, t);
      return {};
    },
    chat_confirm: (args) => {
      if (text(args, "confirm") === "stop" && args.allow === false) {
        const stop = data().stopping[text(args, "conversation")];
        if (!stop) throw uiError("not_found", "no turn is running in this conversation");
        stop();
        return {};
      }
      const go = data().waiting[text(args, "confirm")];
      if (!go) throw uiError("not_found", "no such confirmation");
      delete data().waiting[text(args, "confirm")];
      go(args.allow === true);
      return {};
    },
    chat_upload: (args) => {
      find(args);
      if (typeof args.bytesBase64 !== "string") throw uiError("bad_request", "bytesBase64 is required");
      return { id: `U${++data().uploads}` };
    },
    chat_file: (args) => {
      const c = find(args);
      const vault = text(args, "vault");
      if (!deps.vaultExists(vault)) throw uiError("not_found", `no vault ${vault}`);
      const page = text(args, "asPage").replace(/\.md$/, "");
      if (!page || page.split("/").some((s) => s === "" || s === "." || s === "..")) throw uiError("invalid_path", "the page name is not a vault path");
      const path = `${page}.md`;
      if (args.replace !== true && deps.fileExists(vault, path)) throw uiError("conflict", `there is already a page at ${path} in that vault`, { path });
      const last = [...messages(c)].reverse().find((m) => m.role === "assistant" && m.content);
      deps.writeFile(vault, path, `# ${c.title}\n\n${(last?.content as string) ?? ""}\n`);
      return { path };
    },
    chat_delete: (args) => {
      const c = find(args);
      data().conversations = data().conversations.filter((x) => x !== c);
      return {};
    },
    chat_endpoint_set: (args) => {
      const c = find(args);
      c.endpoint = text(args, "endpoint");
      return {};
    },
    chat_mirror: (args) => {
      const c = find(args);
      if (c.where !== "device") throw uiError("bad_request", "only a device conversation is mirrored");
      c.mirror = args.enabled === true;
      if (c.mirror) {
        c.server = "01JFIXTURESERVERHOME000000";
        c.serverConversation = c.serverConversation ?? `S-${c.id}`;
      }
      return structuredClone(row(c));
    },
    capture_source: (args) => {
      const vault = text(args, "vault");
      if (!deps.vaultExists(vault)) throw uiError("not_found", `no vault ${vault}`);
      const item = (args.item ?? {}) as Json;
      if (item.kind === "file" && !String(item.path ?? "").startsWith(INTAKE))
        throw uiError("bad_request", "a file item must come from the shell's intake");
      if (typeof args.keep !== "string" || typeof args.daily !== "boolean") throw uiError("bad_request", "keep and daily are required");
      const title =
        (item.text as string | undefined) ||
        (item.kind === "url" ? new URL(String(item.url)).hostname : item.kind === "file" ? String(item.name ?? "File") : String(item.text ?? "Note").slice(0, 40)) ||
        "Capture";
      const path = `Sources/${title.replace(/[\\/:*?"<>|]/g, " ").trim()}.md`;
      deps.writeFile(vault, path, `# ${title}\n`);
      const pdf = item.kind === "url" && /\.pdf$/i.test(new URL(String(item.url)).pathname);
      return pdf ? { path, note: "Saved the link only: the PDF could not be downloaded (connection refused)" } : { path };
    },
    capture_chat: (args) => {
      const item = (args.item ?? {}) as Json;
      const title = String(item.text ?? item.url ?? item.name ?? "Capture").slice(0, 48);
      const c: Json = {
        id: `CH${data().next++}`,
        title,
        updatedAt: new Date().toISOString(),
        where: "device",
        mirror: false,
        endpoint: "device:llama3",
        vault: null,
        server: null,
        serverConversation: null,
        messages: [],
      };
      data().conversations.unshift(c);
      return row(c);
    },
  };
}
