// The one command client: a method per command name, each waiting until the
// client is ready and sending {args}. Failures reach the caller normalised.

import { COMMAND_NAMES, type CommandName } from "../lib/commands";
import { normaliseFailure } from "../lib/errors";

export type Transport = (name: string, payload: { args: Record<string, unknown> }) => Promise<unknown>;
export type Args = Record<string, unknown>;
export type CommandMethod = (args?: Args) => Promise<any>; // eslint-disable-line @typescript-eslint/no-explicit-any

export type CommandClient = { [K in CommandName]: CommandMethod } & {
  // For callers that hold a name as data (the palette, tests).
  call(name: CommandName, args?: Args): Promise<any>; // eslint-disable-line @typescript-eslint/no-explicit-any
};

// What the page did, in order: "call:x", "answer:x", "failure:x",
// "event:type" and "link:target?args" for each link the intake handled.
export type Journal = string[];

export function makeCommandClient(transport: Transport, ready: Promise<unknown>, journal: Journal): CommandClient {
  const call = async (name: string, args: Args = {}) => {
    await ready.catch(() => undefined);
    journal.push(`call:${name}`);
    try {
      const answer = await transport(name, { args });
      journal.push(`answer:${name}`);
      return answer;
    } catch (failure) {
      journal.push(`failure:${name}`);
      throw normaliseFailure(failure);
    }
  };
  const client = { call } as CommandClient;
  for (const name of COMMAND_NAMES) client[name] = (args?: Args) => call(name, args);
  return Object.freeze(client);
}
