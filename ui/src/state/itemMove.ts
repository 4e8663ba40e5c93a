// Moving an event or a contact to another calendar or address book. The put
// commands keep an existing item in its own file, so the file itself moves:
// within a vault saved, then renamed into the new folder (the next free name
// when taken); across vaults copied into the other vault, saved there and
// deleted here, the copy removed again when a later step fails.

import type { CommandClient } from "../bridge/client";
import { writeFreeName } from "../lib/noteNames";

export interface ItemMove {
  kind: "Calendar" | "Contacts";
  id: string;
  from: { vault: string; path: string };
  to: { vault: string; folder: string };
  // Saves the edited fields once the file is in its new place.
  save(vault: string): Promise<unknown>;
  // Deletes the item in the old vault (`calendar_delete`, `contacts_delete`).
  remove(vault: string, id: string): Promise<unknown>;
}

const fileName = (path: string) => path.slice(path.lastIndexOf("/") + 1);
const splitName = (name: string) => {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? { stem: name.slice(0, dot), ext: name.slice(dot) } : { stem: name, ext: "" };
};

export async function moveItem(client: CommandClient, m: ItemMove): Promise<unknown> {
  const { stem, ext } = splitName(fileName(m.from.path));
  if (m.from.vault === m.to.vault) {
    // Saved in its old place first: the program refuses to rewrite a file
    // renamed since the copy last synced (it looks new to it).
    const answer = await m.save(m.from.vault);
    await writeFreeName((to) => client.fs_rename({ vault: m.from.vault, from: m.from.path, to }), m.to.folder, stem, ext);
    return answer;
  }
  const old = await client.fs_read({ vault: m.from.vault, path: m.from.path });
  if (typeof old.text !== "string") throw { error: { code: "bad_request", message: "the item's file is not text", details: {} } };
  const copy = await writeFreeName((path) => client.fs_write({ vault: m.to.vault, path, text: old.text, parentRev: 0 }), m.to.folder, stem, ext);
  try {
    const answer = await m.save(m.to.vault);
    await m.remove(m.from.vault, m.id);
    return answer;
  } catch (e) {
    await client.fs_delete({ vault: m.to.vault, path: copy }).catch(() => undefined);
    throw e;
  }
}
