// The routes. Hash history: the shell serves one page, "index.html", and a
// reload must land on it whatever route is shown.

import {
  createHashHistory,
  createRootRoute,
  createRoute,
  createRouter,
  redirect,
} from "@tanstack/react-router";
import { searchRules, startViewPath } from "../lib/search";
import { readLocal, START_VIEW_KEY } from "../state/storage";
import { SettingsShell, ShellView } from "../views/Shell";
import { Root } from "./Root";

const rootRoute = createRootRoute({ component: Root });

const indexRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/",
  // The start view is read each time "/" is visited.
  beforeLoad: ({ search }) => {
    throw redirect({ to: startViewPath(readLocal(START_VIEW_KEY)) as "/notes", search: search as never });
  },
});

const view = (path: string, title: string, validateSearch: (raw: Record<string, unknown>) => Record<string, string | undefined>) =>
  createRoute({ getParentRoute: () => rootRoute, path, validateSearch, component: () => <ShellView title={title} /> });

const routes = [
  indexRoute,
  view("/welcome", "Welcome", searchRules.welcome),
  view("/ai", "Assistant set-up", searchRules.ai),
  view("/notes", "Notes", searchRules.notes),
  view("/notes/conflicts", "Conflicts", searchRules.notes),
  view("/chat", "Helper", searchRules.chat),
  view("/messages", "Messages", searchRules.messages),
  view("/calendar", "Calendar", searchRules.calendar),
  view("/contacts", "Contacts", searchRules.none),
  view("/tasks", "Tasks", searchRules.none),
  view("/graph", "Graph", searchRules.none),
  createRoute({ getParentRoute: () => rootRoute, path: "/settings", validateSearch: searchRules.settings, component: SettingsShell }),
  createRoute({
    getParentRoute: () => rootRoute,
    path: "/settings/$page",
    validateSearch: searchRules.settings,
    component: SettingsShell,
  }),
];

export function makeRouter() {
  return createRouter({
    routeTree: rootRoute.addChildren(routes),
    history: createHashHistory(),
    defaultPreload: false,
  });
}

export type AppRouter = ReturnType<typeof makeRouter>;
