import { useEffect, useState, useSyncExternalStore } from "react";
import { ApprovalDialog } from "../approval/ApprovalDialog";
import { ChatView } from "../chat/ChatView";
import { commands } from "../commands";
import { isInsideHost } from "../host";
import { RunTracker } from "../runTracker";
import type { AppInfo, AppSettings, ApprovalResponse } from "../types";
import { ONBOARDED_KEY, PhoneSetupView } from "../phone/PhoneSetupView";
import { SettingsView } from "../settings/SettingsView";
import { UsageView } from "../usage/UsageView";
import { EstopButton } from "./EstopButton";
import { useListen } from "./useListen";

export type ViewKey = "chat" | "usage" | "settings" | "onboarding";

export const tabs: readonly { key: ViewKey; label: string }[] = [
  { key: "chat", label: "Chat" },
  { key: "usage", label: "Usage" },
  { key: "settings", label: "Settings" },
];

function TabButtons({ active, onSelect }: { active: ViewKey; onSelect: (key: ViewKey) => void }) {
  return (
    <>
      {tabs.map((tab) => (
        <button
          key={tab.key}
          type="button"
          className={tab.key === active ? "active" : undefined}
          onClick={() => onSelect(tab.key)}
        >
          {tab.label}
        </button>
      ))}
    </>
  );
}

function onboarded(): boolean {
  try {
    return window.localStorage.getItem(ONBOARDED_KEY) !== null;
  } catch {
    return false;
  }
}

export function AppShell() {
  if (!isInsideHost) {
    return (
      <div className="page">
        <h1>Tolvar Agent</h1>
        <p>
          This UI runs inside the Tolvar Agent app. Start it with <code>scripts/run.sh</code>.
        </p>
      </div>
    );
  }
  return <HostedShell />;
}

function HostedShell() {
  const [view, setView] = useState<ViewKey>("chat");
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [settings, setSettings] = useState<AppSettings | null>(null);
  const [estop, setEstop] = useState(false);
  // Runs outlive the chat tab: their approvals are shown here, over whichever tab is open.
  const [tracker] = useState(() => new RunTracker());
  const approvals = useSyncExternalStore(
    (watcher) => tracker.watchApprovals(watcher),
    () => tracker.pendingApprovals(),
  );

  useEffect(() => {
    commands
      .appInfo()
      .then((next) => {
        setInfo(next);
        setEstop(next.estop_latched);
        if (next.platform === "android" && !onboarded()) setView("onboarding");
      })
      .catch(() => undefined);
    commands
      .getSettings()
      .then(setSettings)
      .catch(() => undefined);
  }, [view]);

  useListen<{ latched: boolean }>("estop", (event) => setEstop(event.payload.latched));

  const request = approvals[0] ?? null;
  const answer = (response: ApprovalResponse) => {
    if (!request) return;
    const id = request.id;
    // On failure the question stays open, so the user can answer again.
    commands
      .respondApproval(id, response)
      .then(() => tracker.clearPending(id))
      .catch(() => undefined);
  };

  const android = info?.platform === "android";
  return (
    <div className={android ? "app mobile" : "app"}>
      {settings?.approvals?.global === "bypass_all" && (
        <div className="banner danger bypass">
          Bypass mode: the agent acts without asking (hard guard still applies). Resets on restart.
        </div>
      )}
      <header className="topbar">
        <span className="brand">Tolvar Agent</span>
        <nav className="tabs" aria-label="Main">
          <TabButtons active={view} onSelect={setView} />
        </nav>
        <EstopButton latched={estop} onChange={setEstop} />
      </header>
      <main className="main">
        {view === "chat" && <ChatView estop={estop} priceTableAsOf={info?.price_table_as_of ?? ""} tracker={tracker} />}
        {view === "usage" && <UsageView />}
        {view === "settings" && (
          <>
            {android && (
              <button type="button" className="phone-setup-link" onClick={() => setView("onboarding")}>
                Phone setup: Accessibility, screen capture, battery
              </button>
            )}
            <SettingsView info={info} />
          </>
        )}
        {view === "onboarding" && <PhoneSetupView onDone={() => setView("chat")} />}
      </main>
      <nav className="bottomnav" aria-label="Main">
        <TabButtons active={view} onSelect={setView} />
      </nav>
      {request && <ApprovalDialog key={request.id} request={request} onAnswer={answer} />}
    </div>
  );
}
