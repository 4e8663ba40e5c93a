// Page-wide state of the window frame that views feed: the unread count the
// messages view publishes, the components views place in the frame's slots,
// and the address to go back to from the conflicts view.

import type { ComponentType } from "react";
import { createStore } from "zustand/vanilla";

export interface SlotProps {
  close(): void;
}

export interface FrameSlots {
  // The note picker of quick open (the notes view).
  quickOpen: ComponentType<SlotProps>;
  // The capture overlay and its "saved" notice (the capture view).
  capture: ComponentType<SlotProps>;
  savedNotice: ComponentType;
}

export interface FrameState {
  unread: number;
  slots: Partial<FrameSlots>;
  returnTo?: string;
  setUnread(n: number): void;
  setSlot<K extends keyof FrameSlots>(name: K, component: FrameSlots[K] | undefined): void;
  setReturnTo(address: string | undefined): void;
}

export const frameStore = createStore<FrameState>()((set, get) => ({
  unread: 0,
  slots: {},
  returnTo: undefined,
  setUnread: (n) => set({ unread: Number.isFinite(n) && n > 0 ? Math.floor(n) : 0 }),
  setSlot: (name, component) => set({ slots: { ...get().slots, [name]: component } }),
  setReturnTo: (returnTo) => set({ returnTo }),
}));
