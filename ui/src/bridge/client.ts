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

// What the page did, in order: "call:x", "answer:x", "failure:x",
// "event:type" and "link:target?args" for each link the intake handled.
export type Journal = string[];

export function makeCommandClient(transport: Transport, ready: Promise<unknown>, journal: Journal): CommandClient {
  const call = async (name: string, args: object = {}): Promise<unknown> => {
    await ready.catch(() => undefined);
    journal.push(`call:${name}`);
    try {
      const answer = await transport(name, { args: args as Args });
      journal.push(`answer:${name}`);
      return answer;
    } catch (failure) {
      journal.push(`failure:${name}`);
      throw normaliseFailure(failure);
    }
  };
  // The transport answers untyped JSON; the command list's types are the
  // contract the program keeps (checked against it by the shape check).
  const client: Record<string, unknown> = { call };
  for (const name of COMMAND_NAMES) client[name] = (args?: object) => call(name, args);
  return Object.freeze(client) as CommandClient;
}
