import "./styles.css";
import "./controls.css";

import { QueryClientProvider } from "@tanstack/react-query";
import { RouterProvider } from "@tanstack/react-router";
import { createRoot } from "react-dom/client";
import { applyLastTheme } from "./frame/look";
import { createPage, PageContext } from "./state/page";
import { makeRouter } from "./frame/router";
import { graphOf } from "./views/graph/service";
import { registerTaskWarmer } from "./views/tasks/service";
import { askStartAnswers } from "./state/startAnswers";

applyLastTheme(document.documentElement);

// 1. Cache, router and client; the client published; bus to cache; render.
const page = createPage();
// The page index and graph warmer wait for the page's first idle moment.
graphOf(page);
registerTaskWarmer(page);
const router = makeRouter();

// Until the root's first answers are in it would draw an empty page: it
// waits for them (a moment) and draws the start view in one pass.
void askStartAnswers(page, 300).then(() =>
  createRoot(document.getElementById("root")!).render(
    <PageContext.Provider value={page}>
      <QueryClientProvider client={page.cache}>
        <RouterProvider router={router} />
      </QueryClientProvider>
    </PageContext.Provider>,
  ),
);
