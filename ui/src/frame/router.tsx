// The routes. They live in the address's hash: the shell serves one page,
// "index.html", and a reload must land on it whatever route is shown. The
// page's own query ("?fixture=1") stays outside the routes' search.

import {
  createBrowserHistory,
  createRootRoute,
  createRoute,
  createRouter,
  redirect,
} from "@tanstack/react-router";
import { searchRules, startViewPath } from "../lib/search";
import { readLocal, START_VIEW_KEY } from "../state/storage";
import { NotesView } from "../views/notes/NotesView";
import { AiSheet, WelcomeView } from "../views/welcome/Welcome";
import { lazyView } from "./lazyView";
import { Root } from "./Root";

// The views a start draws, the notes and the welcome, come with the entry
// script; the others are scripts of their own, fetched when first shown:
// evaluating the entry script is a good part of the time to the first
// readable frame.
const CalendarView = lazyView(() => import("../views/calendar/CalendarView"), "CalendarView", "calendar");
const ContactsView = lazyView(() => import("../views/contacts/ContactsView"), "ContactsView", "contacts view");
const TasksView = lazyView(() => import("../views/tasks/TasksView"), "TasksView", "tasks view");
const GraphView = lazyView(() => import("../views/graph/GraphView"), "GraphView", "graph");
const ConflictsView = lazyView(() => import("../views/notes/ConflictsView"), "ConflictsView", "conflicts view");
const SettingsView = lazyView(() => import("../views/settings/Settings"), "SettingsView", "settings");
const ChatView = lazyView(() => import("../views/chat/ChatView"), "ChatView", "helper");
const MessagesView = lazyView(() => import("../views/messages/MessagesView"), "MessagesView", "messages view");

const rootRoute = createRootRoute({ component: Root });

const indexRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/",
  // The start view is read each time "/" is visited.
  beforeLoad: ({ search }) => {
    throw redirect({ to: startViewPath(readLocal(START_VIEW_KEY)), search });
  },
});

const routes = [
  indexRoute,
  createRoute({ getParentRoute: () => rootRoute, path: "/welcome", validateSearch: searchRules.welcome, component: WelcomeView }),
  createRoute({ getParentRoute: () => rootRoute, path: "/ai", validateSearch: searchRules.ai, component: AiSheet }),
  createRoute({ getParentRoute: () => rootRoute, path: "/notes", validateSearch: searchRules.notes, component: NotesView }),
  createRoute({ getParentRoute: () => rootRoute, path: "/notes/conflicts", validateSearch: searchRules.notes, component: ConflictsView }),
  createRoute({ getParentRoute: () => rootRoute, path: "/chat", validateSearch: searchRules.chat, component: ChatView }),
  createRoute({ getParentRoute: () => rootRoute, path: "/messages", validateSearch: searchRules.messages, component: MessagesView }),
  createRoute({ getParentRoute: () => rootRoute, path: "/calendar", validateSearch: searchRules.calendar, component: CalendarView }),
  createRoute({ getParentRoute: () => rootRoute, path: "/contacts", validateSearch: searchRules.none, component: ContactsView }),
  createRoute({ getParentRoute: () => rootRoute, path: "/tasks", validateSearch: searchRules.none, component: TasksView }),
  createRoute({ getParentRoute: () => rootRoute, path: "/graph", validateSearch: searchRules.graph, component: GraphView }),
  createRoute({ getParentRoute: () => rootRoute, path: "/settings", validateSearch: searchRules.settings, component: SettingsView }),
  createRoute({
    getParentRoute: () => rootRoute,
    path: "/settings/$page",
    validateSearch: searchRules.settings,
    component: SettingsView,
  }),
];

function hashHistory() {
  return createBrowserHistory({
    parseLocation: () => {
      const href = window.location.hash.slice(1) || "/";
      const q = href.indexOf("?");
      const key = Math.random().toString(36).slice(2, 10);
      return {
        href,
        pathname: q >= 0 ? href.slice(0, q) : href,
        search: q >= 0 ? href.slice(q) : "",
        hash: "",
        state: window.history.state ?? { __TSR_index: 0, key, __TSR_key: key },
      };
    },
    createHref: (href) => `${window.location.pathname}${window.location.search}#${href}`,
  });
}

export function makeRouter() {
  return createRouter({
    routeTree: rootRoute.addChildren(routes),
    history: hashHistory(),
    // Every search value is text: no JSON in the address.
    parseSearch: (text) => Object.fromEntries(new URLSearchParams(text)),
    stringifySearch: (search) => {
      const params = new URLSearchParams();
      for (const [k, v] of Object.entries(search)) if (v !== undefined && v !== null) params.append(k, String(v));
      const out = params.toString();
      return out ? `?${out}` : "";
    },
    defaultPreload: false,
  });
}

export type AppRouter = ReturnType<typeof makeRouter>;

// Every route's path and search are known to `navigate` and `Link`.
declare module "@tanstack/react-router" {
  interface Register {
    router: AppRouter;
  }
}
