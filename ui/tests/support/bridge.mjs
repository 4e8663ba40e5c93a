// A test-only shell for the built page: every command runs as
// `tarnelo --cmd <name> <args>` on one data folder (file keychain), one after
// another, and the event lines it prints before its answer go onto the page's
// event bus. The page sees it as the desktop shell.
//
//   const program = await attachProgram(page, { bin, data });
//   ...
//   await program.stop();
import { spawn } from "node:child_process";
import { join } from "node:path";

export const EVENT_NAME = "tarnelo://event";

// Runs one command; resolves {ok, value, events} (value: the answer or the
// error record the program printed).
export function runCommand(bin, data, name, args, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, ["--cmd", name, JSON.stringify(args ?? {})], {
      env: { ...process.env, TARNELO_APP_DATA: data, TARNELO_KEYCHAIN: `file:${join(data, "keychain.json")}`, TARNELO_LOG: "off", ...env },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("close", (code) => {
      const lines = out.split("\n").filter((l) => l.trim() !== "");
      const parse = (l) => {
        try {
          return JSON.parse(l);
        } catch {
          return undefined;
        }
      };
      if (code === 0) {
        const value = parse(lines.pop() ?? "null");
        resolve({ ok: true, value, events: lines.map(parse).filter((e) => e !== undefined) });
        return;
      }
      const errorLine = err.split("\n").map(parse).find((v) => v && typeof v === "object" && "error" in v);
      resolve({
        ok: false,
        value: errorLine ?? { error: { code: "internal", message: `${name} exited with ${code}: ${err.trim()}`, details: {} } },
        events: lines.map(parse).filter((e) => e !== undefined),
      });
    });
  });
}

// `stop()` lets the running command end and starts no queued one, so the
// data folder can be removed after the page's last calls.
// `holdAnswer(name)` keeps the answer of the next `name` from the page once
// the program has given it: `ran` resolves then, and `release()` hands it
// over. A test does what must come after that command in the program
// without the page's own timers running from its answer meanwhile.
export async function attachProgram(page, { bin, data, env }) {
  const calls = [];
  const holds = new Map();
  let tail = Promise.resolve();
  let stopped = false;
  const refused = { ok: false, value: { error: { code: "unavailable", message: "the test bridge is stopped", details: {} } }, events: [] };
  await page.exposeFunction("__tarneloBridgeRun", (name, payload) => {
    const args = payload && typeof payload === "object" && payload.args ? payload.args : {};
    const run = tail.then(() => (stopped ? refused : runCommand(bin, data, name, args, env)));
    tail = run.catch(() => undefined);
    return run.then(async (r) => {
      calls.push({ name, args, ok: r.ok });
      const hold = holds.get(name);
      if (hold) {
        holds.delete(name);
        hold.ran();
        await hold.released;
      }
      return r;
    });
  });
  await page.addInitScript((eventName) => {
    const listeners = [];
    window.__tarneloShell = {
      invoke: async (name, payload) => {
        const r = await window.__tarneloBridgeRun(name, payload);
        for (const e of r.events) for (const fn of listeners) fn(e);
        if (r.ok) return r.value;
        throw r.value;
      },
      listen: (event, fn) => {
        if (event === eventName) listeners.push(fn);
        return Promise.resolve(() => {});
      },
    };
  }, EVENT_NAME);
  return {
    calls,
    holdAnswer: (name) => {
      const hold = {};
      const ran = new Promise((r) => (hold.ran = r));
      hold.released = new Promise((r) => (hold.release = r));
      holds.set(name, hold);
      return { ran, release: hold.release };
    },
    stop: async () => {
      stopped = true;
      await tail;
    },
  };
}

// The standalone fake server as a child process; resolves to the process and
// the base URL it prints on its first line. `stop(fake)` ends it.
export function startFakeServer(bin, args) {
  const fake = spawn(bin, args, { stdio: ["pipe", "pipe", "inherit"] });
  const base = new Promise((resolve, reject) => {
    let out = "";
    fake.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(JSON.parse(out.split("\n")[0]).baseUrl);
    });
    fake.on("error", reject);
    fake.on("exit", (code) => reject(new Error(`the fake server exited with ${code}`)));
  });
  return base.then((url) => ({ fake, base: url }));
}

export function stopFakeServer(fake) {
  fake?.stdin.end();
  fake?.kill();
}
