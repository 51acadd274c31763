// The HUD window loads the same page with a "hud" parameter in its query (any value, also none).
export function isHudAddress(search: string): boolean {
  return new URLSearchParams(search).has("hud");
}
