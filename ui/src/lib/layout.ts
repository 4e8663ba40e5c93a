export type Layout = "phone" | "two-pane" | "three-pane";

export const PHONE_BELOW = 700;
export const TWO_PANE_BELOW = 1100;

export function chooseLayout(width: number, preference?: unknown): Layout {
  if (preference === "phone" || width < PHONE_BELOW) return "phone";
  if (width < TWO_PANE_BELOW) return "two-pane";
  return "three-pane";
}
