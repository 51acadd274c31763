import { useEffect, useState, useSyncExternalStore } from "react";
import { ApprovalDialog, type QuestionChat } from "../approval/ApprovalDialog";
import { ABOVE_DIALOGS_CLASS } from "../approval/focusTrap";
import { ChatView } from "../chat/ChatView";
import { commands } from "../commands";
import { isInsideHost, onRefusedMessage } from "../host";
import { RunTracker } from "../runTracker";
import type { ApprovalResponse } from "../types";
import { ONBOARDED_KEY, PhoneSetupView } from "../phone/PhoneSetupView";
import { SettingsEdits } from "../settings/settingsEdits";
import { SettingsView } from "../settings/SettingsView";
import { UsageView } from "../usage/UsageView";
import { EstopButton } from "./EstopButton";
import { useEstopLatch } from "./useEstopLatch";
import { useQuestionChat } from "./useQuestionChat";
import { useRunWatch } from "./useRunWatch";

export type ViewKey = "chat" | "usage" | "settings" | "onboarding";

export const tabs: readonly { key: ViewKey; label: string }[] = [
  { key: "chat", label: "Chat" },
  { key: "usage", label: "Usage" },
  { key: "settings", label: "Settings" },
];

function TabButtons({
  active,
  onSelect,
  unsavedSettings,
}: {
  active: ViewKey;
  onSelect: (key: ViewKey) => void;
  unsavedSettings: boolean;
}) {
  return (
    <>
      {tabs.map((tab) => {
        const marked = tab.key === "settings" && unsavedSettings;
        return (
          <button
            key={tab.key}
            type="button"
            className={tab.key === active ? "active" : undefined}
            title={marked ? "Unsaved changes" : undefined}
            onClick={() => onSelect(tab.key)}
          >
            {tab.label}
            {marked && (
              <span className="unsaved-mark" aria-hidden="true">
                {" "}
                •
              </span>
            )}
          </button>
        );
      })}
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
  // The stored settings, and the settings page's edits that were not saved yet.
  const [edits] = useState(() => new SettingsEdits());
  const { stored: settings, edited } = useSyncExternalStore(edits.subscribe, edits.snapshot);
  // The program's state: read on every change of view, and whenever the event stream opens again.
  const { latched: estop, sending, info, infoError, read: readInfo } = useEstopLatch();
  // Runs outlive the chat tab: their approvals are shown here, over whichever tab is open.
  const [tracker] = useState(() => new RunTracker());
  const approvals = useSyncExternalStore(
    (watcher) => tracker.watchApprovals(watcher),
    () => tracker.pendingApprovals(),
  );

  // Failures of the shell's own reads, shown above every tab until the next read succeeds.
  const [settingsError, setSettingsError] = useState<string | null>(null);
  const [watchError, setWatchError] = useState<string | null>(null);
  // The latest event or channel message that the page refused because it is not of its record.
  const [refusedMessage, setRefusedMessage] = useState<string | null>(null);
  // The failure of the last answer to the question shown, by the question's id.
  const [answerError, setAnswerError] = useState<{ id: string; text: string } | null>(null);

  useEffect(() => {
    void readInfo().then((next) => {
      if (next?.platform === "android" && !onboarded()) setView("onboarding");
    });
    commands.getSettings().then(
      (next) => {
        edits.stored(next);
        setSettingsError(null);
      },
      (error: unknown) => setSettingsError(String(error)),
    );
  }, [view, edits, readInfo]);
  useEffect(() => onRefusedMessage(setRefusedMessage), []);

  useRunWatch(tracker, setWatchError);

  const request = approvals[0] ?? null;
  const questionChat = useQuestionChat(tracker, request);
  const answer = (response: ApprovalResponse) => {
    if (!request) return;
    const id = request.id;
    setAnswerError(null);
    // On failure the question stays open, so the user can answer again.
    commands.respondApproval(id, response).then(
      () => tracker.clearPending(id),
      (error: unknown) => setAnswerError({ id, text: `The answer did not reach the run: ${String(error)}` }),
    );
  };

  const android = info?.platform === "android";
  const chat: QuestionChat | null =
    questionChat === null
      ? null
      : {
          title: questionChat.title,
          onScreen: view === "chat" && tracker.lastShown() === questionChat.sessionId,
        };
  return (
    <div className={android ? "app mobile" : "app"}>
      {settings?.approvals?.global === "bypass_all" && (
        <div className="banner danger bypass">
          Bypass mode: the agent acts without asking (hard guard still applies). Resets on restart.
        </div>
      )}
      {watchError !== null && (
        <div className="banner danger" role="alert">
          Runs that are going on could not be looked up, so their questions may not show here: {watchError}
        </div>
      )}
      {refusedMessage !== null && (
        <div className="banner danger" role="alert">
          A message from the program was refused, so this page may not show all that happened: {refusedMessage}
        </div>
      )}
      {infoError !== null && (
        <div className="banner warn" role="alert">
          The program&apos;s state could not be read: {infoError}
        </div>
      )}
      {settingsError !== null && (
        <div className="banner warn" role="alert">
          The settings could not be read: {settingsError}
        </div>
      )}
      <header className="topbar">
        <span className="brand">Tolvar Agent</span>
        <nav className="tabs" aria-label="Main">
          <TabButtons active={view} onSelect={setView} unsavedSettings={edited !== null} />
        </nav>
        {/* Stays visible and clickable above the approval dialog. */}
        <div className={ABOVE_DIALOGS_CLASS}>
          <EstopButton latched={estop} sending={sending} hotkey={info?.estop_hotkey ?? null} />
        </div>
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
            <SettingsView info={info} edits={edits} />
          </>
        )}
        {view === "onboarding" && <PhoneSetupView onDone={() => setView("chat")} />}
      </main>
      <nav className="bottomnav" aria-label="Main">
        <TabButtons active={view} onSelect={setView} unsavedSettings={edited !== null} />
      </nav>
      {request && (
        <ApprovalDialog
          key={request.id}
          request={request}
          onAnswer={answer}
          error={answerError?.id === request.id ? answerError.text : null}
          chat={chat}
        />
      )}
    </div>
  );
}
