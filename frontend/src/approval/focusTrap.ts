// Keeps keyboard focus inside an open dialog: Tab and Shift+Tab cycle through the dialog's controls
// and those of the regions that stay usable above every dialog (the emergency stop), and never reach
// the page behind. Opening a dialog that the user did not open (a question of a run) does not move
// the focus: a key meant for the field being typed in must not land in the dialog. The first Tab
// brings the focus in; closing gives it back. A panel the user opened (`focusFirst`) takes the focus at
// once, and `onEscape` closes it on Escape wherever the focus is.
import { useEffect, useEffectEvent, type RefObject } from "react";

// Regions of the page that stay visible and clickable above any dialog.
export const ABOVE_DIALOGS_CLASS = "above-dialogs";

const FOCUSABLE = [
  "button:not([disabled])",
  "input:not([disabled])",
  "select:not([disabled])",
  "textarea:not([disabled])",
  "summary",
  "[href]",
  '[tabindex]:not([tabindex="-1"])',
].join(", ");

function focusables(dialog: HTMLElement): HTMLElement[] {
  const above = [...document.querySelectorAll<HTMLElement>(`.${ABOVE_DIALOGS_CLASS}`)];
  return [dialog, ...above].flatMap((region) => [...region.querySelectorAll<HTMLElement>(FOCUSABLE)]);
}

export interface FocusTrapOptions {
  // Off while the panel is closed.
  active?: boolean;
  focusFirst?: boolean;
  onEscape?: () => void;
}

export function useFocusTrap(
  dialogRef: RefObject<HTMLElement | null>,
  { active = true, focusFirst = false, onEscape }: FocusTrapOptions = {},
): void {
  const escape = useEffectEvent(() => onEscape?.());
  const escapes = onEscape !== undefined;
  useEffect(() => {
    if (!active) return;
    const before = document.activeElement;
    // The dialog's node while it is open: by the time the cleanup runs, the ref may be cleared.
    const opened = dialogRef.current;
    if (focusFirst && opened) focusables(opened)[0]?.focus();
    const onKey = (event: KeyboardEvent) => {
      const dialog = dialogRef.current;
      if (event.key === "Escape" && escapes) {
        event.preventDefault();
        escape();
        return;
      }
      if (event.key !== "Tab" || !dialog) return;
      const order = focusables(dialog);
      if (order.length === 0) return;
      event.preventDefault();
      const at = order.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey
        ? at <= 0
          ? order.length - 1
          : at - 1
        : at < 0 || at === order.length - 1
          ? 0
          : at + 1;
      order[next].focus();
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      // The dialog is going: focus that was in it (or fell to the page with it) returns to where it was.
      const now = document.activeElement;
      const lost = now === null || now === document.body || opened?.contains(now);
      if (lost && before instanceof HTMLElement && before.isConnected) before.focus();
    };
  }, [dialogRef, active, focusFirst, escapes]);
}
