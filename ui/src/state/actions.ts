// The keyboard actions: views register actions while shown; one key
// handler runs the first registered action whose condition holds and whose
// shortcut matches.

import { matchesShortcut, type KeyPress } from "../lib/shortcuts";

export interface Action {
  id: string;
  title: string;
  shortcut?: string;
  group: string;
  when?: () => boolean;
  run: () => void;
}

export class KeyActions {
  private actions: Action[] = [];
  private listeners = new Set<() => void>();
  // Grows with every change, for components that follow the actions.
  version = 0;

  // Registering an id again replaces that action in its place.
  register(action: Action): () => void {
    const at = this.actions.findIndex((a) => a.id === action.id);
    if (at >= 0) this.actions[at] = action;
    else this.actions.push(action);
    this.changed();
    return () => {
      if (this.actions.includes(action)) {
        this.actions = this.actions.filter((a) => a !== action);
        this.changed();
      }
    };
  }

  available(): Action[] {
    return this.actions.filter((a) => holds(a));
  }

  // The action a key press runs, if any.
  match(press: KeyPress, apple: boolean): Action | undefined {
    return this.actions.find((a) => a.shortcut && holds(a) && matchesShortcut(a.shortcut, press, apple));
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private changed() {
    this.version++;
    for (const fn of [...this.listeners]) fn();
  }
}

function holds(action: Action): boolean {
  try {
    return action.when ? action.when() : true;
  } catch {
    return false;
  }
}
