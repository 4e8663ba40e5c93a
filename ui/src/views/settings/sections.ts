// The settings sections, their pages and the words on them.

export interface PageInfo {
  id: string;
  title: string;
  hint: string;
}

export interface Section {
  id: string;
  title: string;
  hint: string;
  pages: PageInfo[];
}

export const SECTIONS: Section[] = [
  {
    id: "you",
    title: "You and your devices",
    hint: "Profiles, recovery phrase, linked devices",
    pages: [
      { id: "profiles", title: "Profiles", hint: "Each profile with its tag, its phrase, adding one" },
      { id: "devices", title: "Your devices", hint: "Linked devices, adding one, calendar app passwords" },
      { id: "notifications", title: "Notifications", hint: "What notifies in each vault, previews, the tray" },
    ],
  },
  {
    id: "vaults-sharing",
    title: "Vaults and sharing",
    hint: "Where your notes live, who sees them",
    pages: [
      { id: "vaults", title: "Your vaults", hint: "Every vault, a copy on this device, a new vault" },
      { id: "sharing", title: "Sharing", hint: "Members, invites, groups and permissions" },
      { id: "join", title: "Join with an invite", hint: "Scan or paste it" },
      { id: "spaces", title: "Spaces", hint: "Vaults the Helper sees together" },
    ],
  },
  {
    id: "helper",
    title: "Helper",
    hint: "Claude, API keys, what the Helper may do",
    pages: [
      { id: "providers", title: "AI services and keys", hint: "Claude, API keys, testing them" },
      { id: "models", title: "Which model does what", hint: "Quick, everyday and deep; the model policy" },
      { id: "rules", title: "House rules", hint: "How it writes, names and files things in each vault" },
      { id: "jobs", title: "Scheduled jobs", hint: "What runs on its own, and its log" },
    ],
  },
  {
    id: "sync",
    title: "Sync and connection",
    hint: "Copies on this device, offline, the tunnel",
    pages: [
      { id: "account", title: "Servers and sign-in", hint: "Your servers, signing in again, adding one, signing in a browser" },
      { id: "general", title: "This device", hint: "Start at login, pausing sync, closing the window" },
      { id: "tunnel", title: "The tunnel", hint: "How this device reaches your servers" },
    ],
  },
  { id: "look", title: "Look and feel", hint: "Theme, text size, graph style, tabs", pages: [{ id: "appearance", title: "Look and feel", hint: "Theme, accent, text size" }] },
  {
    id: "about-updates",
    title: "About and updates",
    hint: "Version, updates, run setup again",
    pages: [
      { id: "about", title: "About and updates", hint: "Version, updates, open source" },
      { id: "setup", title: "Run setup again", hint: "Any step of the first run, and bringing in notes or a calendar" },
    ],
  },
  {
    id: "owner",
    title: "Servers you own",
    hint: "Members, AI policy, jobs, the tunnel",
    pages: [
      { id: "sharing", title: "Members and invites", hint: "Who is in your vaults" },
      { id: "models", title: "AI policy", hint: "The models members may use" },
      { id: "jobs", title: "Jobs", hint: "Scheduled work on your vaults" },
      { id: "tunnel", title: "The tunnel", hint: "Its peers, adding a device" },
    ],
  },
];

export const PAGE_IDS = [
  "account",
  "profiles",
  "devices",
  "notifications",
  "general",
  "vaults",
  "sharing",
  "join",
  "spaces",
  "providers",
  "models",
  "rules",
  "jobs",
  "tunnel",
  "appearance",
  "setup",
  "about",
] as const;

export type PageId = (typeof PAGE_IDS)[number];

export type Resolved = { kind: "page"; id: PageId; section?: Section } | { kind: "section"; section: Section } | { kind: "unknown"; id: string };

export function resolvePage(id: string | undefined): Resolved {
  if (id === undefined || id === "") return { kind: "page", id: "account", section: sectionOf("account") };
  const section = SECTIONS.find((s) => s.id === id);
  if (section) return { kind: "section", section };
  if ((PAGE_IDS as readonly string[]).includes(id)) return { kind: "page", id: id as PageId, section: sectionOf(id) };
  return { kind: "unknown", id };
}

function sectionOf(page: string): Section | undefined {
  return SECTIONS.find((s) => s.id !== "owner" && s.pages.some((p) => p.id === page));
}

export const SETUP_ROWS = [
  ["welcome", "Start over from the first screen."],
  ["identity", "Create, restore or check this device's identity and its recovery phrase."],
  ["connect", "Add a server by link, QR text or address, or set up your own."],
  ["device", "Show a QR code that adds another of your devices."],
  ["models", "How you use AI: on this computer, an API key, a sign-in, your server's models, or your own tool."],
  ["vaults", "Which vaults to keep here, a new vault from a template or a folder, and calendars and contacts."],
] as const;
