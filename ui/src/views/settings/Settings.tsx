// The settings view: sections on the side, the page beside them.

import { useQuery } from "@tanstack/react-query";
import { Link, useParams, useSearch } from "@tanstack/react-router";
import type { ReactNode } from "react";
import "../../components/settings.css";
import { useStore } from "zustand";
import { usePage } from "../../state/page";
import { useOwnedServers } from "./common";
import { SameOnAllDevices } from "./SameOnAllDevices";
import { ModelsPage, JobsPage, ProvidersPage, RulesPage, SharingPage, TunnelPage } from "./HelperPages";
import { AboutPage, AppearancePage, JoinPage, SetupPage, SpacesPage, VaultsPage } from "./OtherPages";
import { resolvePage, SECTIONS, type PageId, type Section } from "./sections";
import { AccountPage, DevicesPage, GeneralPage, NotificationsPage, ProfilesPage } from "./YouPages";

function PageBody({ id, link }: { id: PageId; link?: string }): ReactNode {
  switch (id) {
    case "account":
      return <AccountPage />;
    case "profiles":
      return <ProfilesPage />;
    case "devices":
      return <DevicesPage />;
    case "notifications":
      return <NotificationsPage />;
    case "general":
      return <GeneralPage />;
    case "vaults":
      return <VaultsPage />;
    case "sharing":
      return <SharingPage />;
    case "join":
      return <JoinPage link={link} />;
    case "spaces":
      return <SpacesPage />;
    case "providers":
      return <ProvidersPage />;
    case "models":
      return <ModelsPage />;
    case "rules":
      return <RulesPage />;
    case "jobs":
      return <JobsPage />;
    case "tunnel":
      return <TunnelPage />;
    case "appearance":
      return <AppearancePage />;
    case "setup":
      return <SetupPage />;
    case "about":
      return <AboutPage />;
  }
}

function SectionList({ section }: { section: Section }) {
  return (
    <ul className="rows" data-testid="section-pages">
      {section.pages.map((p) => (
        <li key={p.id}>
          <Link to="/settings/$page" params={{ page: p.id }}>
            {p.title}
          </Link>
          <span className="hint"> {p.hint}</span>
        </li>
      ))}
    </ul>
  );
}

export function SettingsView() {
  const page = usePage();
  const params = useParams({ strict: false });
  const search = useSearch({ strict: false });
  const layout = useStore(page.workspace, (s) => s.layout);
  // Asked afresh whenever the settings open: the window registers the link
  // scheme after the page's first app_info, whose answer cannot say yet
  // whether that failed.
  const info = useQuery({ ...page.q.appInfo(), refetchOnMount: "always" }).data;
  const { owned } = useOwnedServers();
  const phone = layout === "phone";
  // The tab bar's "Choose the tabs" names the look section: its one page
  // opens with the tabs block in view.
  const resolved = params.page === "look" && search.focus === "tabs" ? resolvePage("appearance") : resolvePage(params.page);
  const sections = SECTIONS.filter((s) => s.id !== "owner" || owned.length > 0);
  const home = params.page === undefined;

  let title: string;
  let body: ReactNode;
  let back: { to: string; label: string } | undefined;
  if (home && phone) {
    title = "Settings";
    body = null;
  } else if (resolved.kind === "unknown") {
    title = "Settings";
    body = <p className="error">No settings page “{resolved.id}”.</p>;
  } else if (resolved.kind === "section" || (home && !phone)) {
    const section = resolved.kind === "section" ? resolved.section : SECTIONS[0]!;
    title = section.title;
    // The about section is its page: the version and updates, then the
    // ways back into the setup. A section of one page ("Look and feel") is
    // that page too, not a list holding one link of the same name.
    const only = section.pages.length === 1 ? section.pages[0] : undefined;
    body = section.id === "about-updates" ? <AboutPage /> : only ? <PageBody id={only.id as PageId} link={search.link} /> : <SectionList section={section} />;
    if (phone) back = { to: "/settings", label: "Settings" };
  } else {
    const section = resolved.section;
    title = section?.pages.find((p) => p.id === resolved.id)?.title ?? resolved.id;
    body = <PageBody id={resolved.id} link={search.link} />;
    if (section) back = { to: `/settings/${section.id}`, label: section.title };
  }

  const side = (
    <nav className="settings-side" aria-label="Settings">
      <h2>Settings</h2>
      <ul>
        {sections.map((s) => (
          <li key={s.id}>
            <Link to="/settings/$page" params={{ page: s.id }}>
              {s.title}
            </Link>
            {s.id === "owner" ? <span className="badge">Owner</span> : null}
          </li>
        ))}
      </ul>
      <SameOnAllDevices />
    </nav>
  );

  return (
    <section className="view settings" data-view="Settings">
      {!phone || (home && phone) ? side : null}
      {home && phone ? null : (
        <div className="settings-page">
          {info?.schemeError ? <p className="warning">tarnelo:// links will not open this app: {info.schemeError}</p> : null}
          {back ? (
            <Link to={back.to} className="back">
              ← {back.label}
            </Link>
          ) : null}
          <h1>{title}</h1>
          {body}
        </div>
      )}
    </section>
  );
}
