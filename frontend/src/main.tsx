import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { isHudAddress } from "./address";
import { AppShell } from "./shell/AppShell";
import { HudView } from "./shell/HudView";
import "./styles.css";

const root = document.getElementById("root");
if (root) {
  const hud = isHudAddress(window.location.search);
  if (hud) document.body.classList.add("hud-window");
  createRoot(root).render(<StrictMode>{hud ? <HudView /> : <AppShell />}</StrictMode>);
}
