// The vault templates the program offers, and the one a new vault starts
// from unless the user picks another (the welcome's vault step and the
// settings' new vault).

import { useQuery } from "@tanstack/react-query";
import type { Template } from "../lib/answers";
import { queryKeys } from "../lib/queryKeys";
import { usePage } from "./page";

export function useTemplates() {
  const page = usePage();
  return useQuery({ queryKey: queryKeys.templates(), queryFn: () => page.client.template_list({}), staleTime: Infinity, retry: false });
}

export function defaultTemplate(templates: readonly Template[], hasEndpoint: boolean): string {
  if (hasEndpoint && templates.some((t) => t.id === "second-brain")) return "second-brain";
  return templates.some((t) => t.id === "blank") ? "blank" : templates[0]?.id ?? "blank";
}
