// The one command client: a method per command name, each waiting until the
// client is ready and sending {args}. Failures reach the caller normalised.
// Names, arguments and answers are typed from the program's command list.

import { COMMAND_NAMES, type CommandAnswer, type CommandArgs, type CommandName } from "../lib/commands";
import { normaliseFailure } from "../lib/errors";

export type Transport = (name: string, payload: { args: Record<string, unknown> }) => Promise<unknown>;
export type Args = Record<string, unknown>;

// Arguments may be left out when the record reads none that are required.
type ArgsOf<K extends CommandName> = {} extends CommandArgs[K] ? [args?: CommandArgs[K]] : [args: CommandArgs[K]];

export type CommandMethod<K extends CommandName> = (...args: ArgsOf<K>) => Promise<CommandAnswer<K>>;

export type CommandClient = { readonly [K in CommandName]: CommandMethod<K> } & {
  // For callers that hold a name as data (the palette, tests).
  call<K extends CommandName>(name: K, ...args: ArgsOf<K>): Promise<CommandAnswer<K>>;
};

// What the page did lately, in order: "call:x", "answer:x", "failure:x",
// "event:type" and "link:target?args" for each link the intake handled. It
// keeps the last JOURNAL_ENTRIES only: a sync's burst of events would
// otherwise grow it for the page's whole life.
export type Journal = string[];
export const JOURNAL_ENTRIES = 2000;

export function noteInJournal(journal: Journal, entry: string) {
  journal.push(entry);
  if (journal.length > JOURNAL_ENTRIES) journal.splice(0, journal.length - JOURNAL_ENTRIES);
}

export function makeCommandClient(transport: Transport, ready: Promise<unknown>, journal: Journal): CommandClient {
  const call = async (name: string, args: object = {}): Promise<unknown> => {
    await ready.catch(() => undefined);
    noteInJournal(journal, `call:${name}`);
    try {
      const answer = await transport(name, { args: args as Args });
      noteInJournal(journal, `answer:${name}`);
      return answer;
    } catch (failure) {
      noteInJournal(journal, `failure:${name}`);
      throw normaliseFailure(failure);
    }
  };
  // The transport answers untyped JSON; the command list's types are the
  // contract the program keeps (checked against it by the shape check).
  const client: Record<string, unknown> = { call };
  for (const name of COMMAND_NAMES) client[name] = (args?: object) => call(name, args);
  return Object.freeze(client) as CommandClient;
}
