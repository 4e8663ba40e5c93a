// What the messages view does for the whole page, shown or not: the unread
// count on the navigation, telling the shell which conversation has the
// focus (desktop window), and the page's own notifications elsewhere.

import { useQueries, useQuery } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { createStore } from "zustand/vanilla";
import { usePage } from "../../state/page";
import type { Vault } from "../../lib/vaults";
import { frameStore } from "../../state/frame";
import { firstLine, openAddress, unreadTotal } from "./rules";
import { queryKeys } from "../../lib/queryKeys";

// The conversation the messages view shows; empty when it is not shown.
export const focusStore = createStore<{ vault?: string; conversation?: string }>()(() => ({}));

const SECOND = 1000;

export function MessagesHost() {
  const page = usePage();
  const vaults: Vault[] = useQuery(page.q.vaults()).data ?? [];
  const lists = useQueries({
    queries: vaults.map((v) => ({
      queryKey: queryKeys.notifyUnread(v.id),
      queryFn: () => page.client.messages_conversations({ vault: v.id }),
      staleTime: 30 * SECOND,
      refetchInterval: 60 * SECOND,
      retry: false,
    })),
  });
  const total = unreadTotal(lists.map((q) => (Array.isArray(q.data) ? q.data : undefined)));
  useEffect(() => frameStore.getState().setUnread(total), [total]);

  useEffect(
    () =>
      page.bus.subscribe((e) => {
        if (e.type === "message" || e.type === "conversation" || e.type === "read") void page.cache.invalidateQueries({ queryKey: queryKeys.notifyUnread() });
      }),
    [page],
  );

  // Desktop window: every change of the focus goes to the shell.
  useEffect(() => {
    if (page.mode !== "desktop") return;
    let last = "";
    return focusStore.subscribe((s) => {
      const key = `${s.vault ?? ""}\n${s.conversation ?? ""}`;
      if (key === last) return;
      last = key;
      void page.client.notify_focus({ ...(s.vault ? { vault: s.vault } : {}), ...(s.conversation ? { conversation: s.conversation } : {}) }).catch(() => undefined);
    });
  }, [page]);

  // Elsewhere the page notifies, once per message.
  const seen = useRef(new Set<string>());
  useEffect(() => {
    if (page.mode === "desktop") return;
    return page.bus.subscribe((e) => {
      if (e.type !== "notify") return;
      const vault = String(e.vault ?? "");
      const conversation = String(e.conversation ?? "");
      const message = String(e.message ?? "");
      if (!vault || !conversation || seen.current.has(message)) return;
      seen.current.add(message);
      const focus = focusStore.getState();
      if (focus.vault === vault && focus.conversation === conversation) return;
      if (document.visibilityState !== "visible" || !document.hasFocus()) return;
      void (async () => {
        const prefs = (await page.cache.fetchQuery(page.q.prefs()).catch(() => undefined)) as { notifications?: { preview?: unknown } } | undefined;
        let title = "Tarnelo";
        let body = "New message";
        if (prefs?.notifications?.preview === "firstLine") {
          try {
            const got = await page.client.messages_page({ vault, conversation, limit: 20 });
            const m = got.messages?.find((x) => x.id === message);
            title = `New message from ${String(e.senderName ?? "")}`;
            body = firstLine(m?.text ?? "") || body;
          } catch {
            // the plain notification
          }
        }
        await page.client.notify({ title, body, open: openAddress(vault, conversation) }).catch(() => undefined);
      })();
    });
  }, [page]);
  return null;
}
