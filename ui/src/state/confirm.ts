// The confirmation dialog's state: one question at a time; asking again
// answers the open one no.

import { createStore } from "zustand/vanilla";

export interface Question {
  title: string;
  message?: string;
  cancel?: string | null; // null: no cancel button
  confirm?: string;
  destructive?: boolean;
}

interface Open extends Question {
  answer(yes: boolean): void;
}

export interface ConfirmState {
  open?: Open;
}

export const confirmStore = createStore<ConfirmState>()(() => ({ open: undefined }));

export function confirm(question: Question): Promise<boolean> {
  confirmStore.getState().open?.answer(false);
  return new Promise((resolve) => {
    const open: Open = {
      ...question,
      answer: (yes) => {
        if (confirmStore.getState().open === open) confirmStore.setState({ open: undefined });
        resolve(yes);
      },
    };
    confirmStore.setState({ open });
  });
}
