import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { UNREACHABLE } from "../host";
import { fake, FakeChannel } from "../testing/fakeHost";
import { appSettings, approvalRequest, liveRun, started, stepStarted } from "../testing/fixtures";
import type { AgentEvent, AppInfo, AppSettings, RunWatchMessage, SessionSummary } from "../types";
import { AppShell } from "./AppShell";

vi.mock("../host", async () => (await import("../testing/fakeHost")).hostModule);

let info: AppInfo;
let mode: string;

beforeEach(() => {
  fake.reset();
  info = {
    version: "0.1.0",
    data_dir: "/d",
    secrets_backend: "keyring",
    secrets_warning: null,
    price_table_as_of: "2026-02-01",
    openrouter_models_fetched_at: null,
    estop_latched: false,
    platform: "linux",
    vault_state: null,
    computer_available: true,
    estop_hotkey: null,
  };
  mode = "ask_always";
  fake.on("app_info", () => info);
  fake.on("get_settings", () => {
    const settings = appSettings();
    settings.approvals.global = mode as AppSettings["approvals"]["global"];
    return settings;
  });
  const listed: SessionSummary[] = [];
  fake.on("list_sessions", () => listed);
  fake.on("list_models", () => []);
  fake.on("create_session", () => {
    listed.unshift({ id: "s1", title: "t", created_at: "", updated_at: "" });
    return listed[0];
  });
  fake.on("load_session", () => []);
  fake.on("send_message", () => "run-1");
  fake.on("respond_approval", () => true);
});

async function mounted() {
  const view = render(<AppShell />);
  await act(async () => {});
  return view;
}

async function openTab(label: string) {
  await act(async () => void fireEvent.click(screen.getAllByRole("button", { name: label })[0]));
}

const estopButton = () => document.querySelector(".topbar .estop")!;

describe("AppShell", () => {
  it("outside the host shows how to start the program and calls nothing", async () => {
    fake.inside = false;
    await mounted();
    expect(screen.getByRole("heading").textContent).toBe("Tolvar Agent");
    expect(document.querySelector(".page p")?.textContent).toBe(
      "This UI runs inside the Tolvar Agent app. Start it with scripts/run.sh.",
    );
    expect(fake.calls).toEqual([]);
    expect(fake.listening("estop")).toBe(0);
  });

  it("shows the tabs in order, twice (top bar and bottom navigation), with chat active", async () => {
    await mounted();
    for (const nav of screen.getAllByRole("navigation", { name: "Main" })) {
      const tabs = [...nav.querySelectorAll("button")];
      expect(tabs.map((b) => [b.textContent, b.className])).toEqual([
        ["Chat", "active"],
        ["Usage", ""],
        ["Settings", ""],
      ]);
    }
    expect(document.querySelector(".chat")).not.toBeNull();
  });

  it("takes the stop flag from the app information and from every estop event, on any tab", async () => {
    info.estop_latched = true;
    await mounted();
    expect(estopButton().textContent).toBe("■ STOPPED — Resume");
    await openTab("Usage");
    act(() => fake.emit("estop", { latched: false }));
    expect(estopButton().textContent).toBe("■ E-STOP");
    act(() => fake.emit("estop", { latched: true }));
    expect(estopButton().textContent).toBe("■ STOPPED — Resume");
  });

  // The events of a time without an event stream (refused at the page bound, dropped, cut) never come.
  it("reads the stop's state again whenever the event stream opens again", async () => {
    await mounted();
    for (const latched of [true, false]) {
      info.estop_latched = latched;
      await act(async () => fake.reopen());
      expect(estopButton().textContent).toBe(latched ? "■ STOPPED — Resume" : "■ E-STOP");
    }
    expect(fake.callsOf("app_info")).toHaveLength(3);
  });

  it("takes the stop's state from what came last: an event or its own stop beats a read still on its way", async () => {
    await mounted();
    const reads: ((reply: AppInfo) => void)[] = [];
    fake.on("app_info", () => new Promise((resolve) => reads.push(resolve)));
    await act(async () => fake.reopen());
    act(() => fake.emit("estop", { latched: true }));
    await act(async () => reads[0]({ ...info, estop_latched: false }));
    expect(estopButton().textContent).toBe("■ STOPPED — Resume");
    // Two reads; the answer of the first comes last.
    await act(async () => fake.reopen());
    await act(async () => fake.reopen());
    await act(async () => reads[2]({ ...info, estop_latched: false }));
    await act(async () => reads[1]({ ...info, estop_latched: true }));
    expect(estopButton().textContent).toBe("■ E-STOP");
    // The page's own stop, answered while a read is on its way.
    fake.on("emergency_stop", () => null);
    await act(async () => fake.reopen());
    await act(async () => void fireEvent.click(estopButton()));
    await act(async () => reads[3]({ ...info, estop_latched: false }));
    expect(estopButton().textContent).toBe("■ STOPPED — Resume");
  });

  // Another window (the tray, the HUD, a second tab) acts while this page's own stop or release is on its
  // way: the event of that act, sent after this page's command was handled, says the latch.
  it.each<[string, boolean, string, boolean, string]>([
    ["a stop answered after another window's resume", false, "emergency_stop", false, "■ E-STOP"],
    ["a resume answered after another window's stop", true, "resume_after_estop", true, "■ STOPPED — Resume"],
  ])("shows the program's latch for %s", async (_name, initially, command, other, shown) => {
    info.estop_latched = initially;
    await mounted();
    const answers: (() => void)[] = [];
    fake.on(command, () => new Promise<null>((resolve) => answers.push(() => resolve(null))));
    await act(async () => void fireEvent.click(estopButton()));
    act(() => fake.emit("estop", { latched: !initially }));
    act(() => fake.emit("estop", { latched: other }));
    await act(async () => answers[0]());
    expect(estopButton().textContent).toBe(shown);
    // The next click does what the button says.
    fake.on("emergency_stop", () => null);
    fake.on("resume_after_estop", () => null);
    await act(async () => void fireEvent.click(estopButton(), { detail: 1 }));
    expect(fake.calls.at(-1)?.command).toBe(other ? "resume_after_estop" : "emergency_stop");
  });

  it("fetches information and settings again on every tab change, showing the bypass banner", async () => {
    await mounted();
    expect(document.querySelector(".bypass")).toBeNull();
    mode = "bypass_all";
    await openTab("Settings");
    expect(document.querySelector(".banner.danger.bypass")?.textContent).toBe(
      "Bypass mode: the agent acts without asking (hard guard still applies). Resets on restart.",
    );
    mode = "auto_safe";
    await openTab("Chat");
    expect(document.querySelector(".bypass")).toBeNull();
    expect(fake.callsOf("app_info")).toHaveLength(3);
  });

  it("keeps unsaved settings across tabs and marks the Settings tab until they are saved", async () => {
    fake.on("save_settings", () => null);
    await mounted();
    await openTab("Settings");
    fireEvent.change(screen.getByLabelText("Max steps"), { target: { value: "12" } });
    await openTab("Usage");
    const marks = () => screen.getAllByRole("button", { name: "Settings" }).map((b) => b.textContent);
    expect(marks()).toEqual(["Settings •", "Settings •"]);
    await openTab("Settings");
    expect(screen.getByLabelText<HTMLInputElement>("Max steps").value).toBe("12");
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Save settings" })));
    expect(fake.callsOf("save_settings").at(-1)?.settings).toMatchObject({ max_steps: 12 });
    expect(marks()).toEqual(["Settings", "Settings"]);
  });

  it("shows and hides the bypass banner as soon as the mode is saved", async () => {
    fake.on("save_settings", () => null);
    vi.spyOn(window, "confirm").mockReturnValue(true);
    await mounted();
    await openTab("Settings");
    const saveMode = async (label: string) => {
      await act(async () => void fireEvent.click(screen.getByRole("radio", { name: label })));
      await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Save settings" })));
    };
    await saveMode("Bypass all");
    expect(document.querySelector(".banner.danger.bypass")).not.toBeNull();
    await saveMode("Auto-approve safe (default)");
    expect(document.querySelector(".bypass")).toBeNull();
  });

  it("keeps what it has when the information cannot be fetched, and says so", async () => {
    info.estop_latched = true;
    await mounted();
    fake.on("app_info", () => Promise.reject("lock poisoned"));
    fake.on("get_settings", () => Promise.reject("no store"));
    await openTab("Usage");
    expect(estopButton().textContent).toBe("■ STOPPED — Resume");
    expect([...document.querySelectorAll(".banner.warn")].map((banner) => banner.textContent)).toEqual([
      "The program's state could not be read: lock poisoned",
      "The settings could not be read: no store",
    ]);
    fake.on("app_info", () => info);
    await openTab("Chat");
    expect([...document.querySelectorAll(".banner.warn")].map((banner) => banner.textContent)).toEqual([
      "The settings could not be read: no store",
    ]);
  });

  it("says so when the page refused a message of the wrong shape, on any tab", async () => {
    await mounted();
    expect(document.querySelector(".banner.danger")).toBeNull();
    const text = "the event estop is not of its record: EstopEvent.latched at $.latched: expected true or false";
    await act(async () => fake.refuseMessage(text));
    await openTab("Usage");
    expect(screen.getByRole("alert").textContent).toBe(
      `A message from the program was refused, so this page may not show all that happened: ${text}`,
    );
  });

  it.each<[string, string | null, string]>([
    ["opens phone setup at start on a phone that was not set up", null, "Set up phone control"],
    ["stays on the chat on a phone that was set up", "1", ""],
  ])("%s", async (_name, flag, heading) => {
    window.localStorage.clear();
    if (flag) window.localStorage.setItem("tolvar.android.onboarded.v1", flag);
    info.platform = "android";
    fake.on("plugin:tolvar-android|status", () => Promise.reject("not granted"));
    await mounted();
    expect(document.querySelector(".onboarding h2")?.textContent ?? "").toBe(heading);
    expect(document.querySelector(".app")?.className).toBe("app mobile");
    window.localStorage.clear();
  });

  it("on a phone, skipping setup records it and returns to the chat; the settings tab offers it again", async () => {
    window.localStorage.clear();
    info.platform = "android";
    fake.on("plugin:tolvar-android|status", () => Promise.reject("not granted"));
    await mounted();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Skip for now" })));
    expect(document.querySelector(".chat")).not.toBeNull();
    expect(window.localStorage.getItem("tolvar.android.onboarded.v1")).toBe("1");
    await openTab("Settings");
    await act(async () =>
      fireEvent.click(screen.getByRole("button", { name: "Phone setup: Accessibility, screen capture, battery" })),
    );
    expect(document.querySelector(".onboarding")).not.toBeNull();
    window.localStorage.clear();
  });

  it("stops listening when it goes", async () => {
    const { unmount } = await mounted();
    expect(fake.listening("estop")).toBe(1);
    unmount();
    expect(fake.listening("estop")).toBe(0);
  });
});

describe("an approval of a run started in the chat tab", () => {
  async function runWaitingOnUsageTab() {
    await mounted();
    fireEvent.change(document.querySelector(".composer textarea")!, { target: { value: "write it" } });
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Send" })));
    const channel = fake.callsOf("send_message")[0].onEvent as FakeChannel<AgentEvent>;
    const deliver = (...events: AgentEvent[]) =>
      act(async () => {
        for (const event of events) channel.onmessage(event);
      });
    await deliver(started());
    await openTab("Usage");
    await deliver({ type: "approval_pending", request: approvalRequest() });
    return deliver;
  }

  it("is shown while another tab is open, and answered from there", async () => {
    const deliver = await runWaitingOnUsageTab();
    expect(screen.getByRole("dialog", { name: "Approve fs_write?" })).toBeTruthy();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Approve once" })));
    expect(fake.callsOf("respond_approval")).toEqual([{ id: "req-1", response: { response: "approve_once" } }]);
    expect(screen.queryByRole("dialog")).toBeNull();
    // An event of the run before its decision does not bring the answered question back.
    await deliver({ type: "text_delta", text: "…" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("stays open when the answer fails, says why, and closes when the run ends", async () => {
    fake.on("respond_approval", () => Promise.reject("no such approval"));
    const deliver = await runWaitingOnUsageTab();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Deny" })));
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("The answer did not reach the run: no such approval");
    await deliver({ type: "run_finished", run_id: "run-1", outcome: { kind: "cancelled" } });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("is still open when the chat tab comes back, with its run", async () => {
    await runWaitingOnUsageTab();
    await openTab("Chat");
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(document.querySelector(".tool-card.pending")).toBeNull();
    expect(document.querySelector(".chat-header .stop")).toHaveProperty("disabled", false);
  });
});

describe("a page that loads while runs go on", () => {
  const watches = () => fake.callsOf("watch_runs").map((args) => args.onEvent as FakeChannel<RunWatchMessage>);
  const tell = (channel: FakeChannel<RunWatchMessage>, message: RunWatchMessage) =>
    act(async () => channel.onmessage(message));
  // A run of `sessionId` that waits on question `id`.
  const asking = (runId: string, sessionId: string, id: string, tool = "fs_write") =>
    liveRun(runId, sessionId, stepStarted(3), {
      type: "approval_pending",
      request: approvalRequest({ id, run_id: runId, tool }),
    });
  const waiting: RunWatchMessage = { kind: "live_runs", runs: [asking("r-9", "s-9", "q-9")] };

  beforeEach(() => {
    fake.on("list_sessions", () => [{ id: "s-9", title: "Earlier chat", created_at: "", updated_at: "" }]);
  });

  it("shows the question a run waits on, with its chat, and the answer goes to the run", async () => {
    await mounted();
    expect(watches()).toHaveLength(1);
    await tell(watches()[0], waiting);
    expect(screen.getByRole("dialog", { name: "Approve fs_write?" })).toBeTruthy();
    expect(document.querySelector(".sessions li.active")?.textContent).toContain("Earlier chat");
    expect(document.querySelector(".chat-header .status")?.textContent).toBe("Step 3 · openai:m");
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Approve once" })));
    expect(fake.callsOf("respond_approval")).toEqual([{ id: "q-9", response: { response: "approve_once" } }]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  // What the dialog's chat line says: the text, and whether it marks the chat as not on screen.
  const chatLine = () => {
    const line = document.querySelector("[role=dialog] .chat-line");
    const mark = line?.querySelector(".chip") ?? null;
    return line && { text: line.textContent?.replace(mark?.textContent ?? "", ""), elsewhere: mark !== null };
  };

  it("names the chat of each question: a second one over the first one's chat says it is another", async () => {
    fake.on("list_sessions", () => [
      { id: "s-9", title: "Earlier chat", created_at: "", updated_at: "" },
      { id: "s-8", title: "Backup the photos", created_at: "", updated_at: "" },
    ]);
    await mounted();
    await tell(watches()[0], {
      kind: "live_runs",
      runs: [asking("r-9", "s-9", "q-9"), asking("r-8", "s-8", "q-8", "shell_exec")],
    });
    expect(document.querySelector(".sessions li.active")?.textContent).toContain("Earlier chat");
    expect(chatLine()).toEqual({ text: "Chat: Earlier chat", elsewhere: false });
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Approve once" })));
    expect(screen.getByRole("dialog", { name: "Approve shell_exec?" })).toBeTruthy();
    expect(chatLine()).toEqual({ text: "Chat: Backup the photos", elsewhere: true });
    expect(document.querySelector(".sessions li.active")?.textContent).toContain("Earlier chat");
  });

  it("says the question's chat is not on screen while another tab is open", async () => {
    await mounted();
    await openTab("Usage");
    await tell(watches()[0], waiting);
    expect(chatLine()).toEqual({ text: "Chat: Earlier chat", elsewhere: true });
  });

  it("says when the title of the question's chat cannot be read", async () => {
    fake.on("list_sessions", () => Promise.reject("lock poisoned"));
    await mounted();
    await tell(watches()[0], waiting);
    expect(chatLine()).toEqual({ text: "Chat: (title not known)", elsewhere: false });
  });

  it("watches again when the event stream comes back, and only the latest watch counts", async () => {
    await mounted();
    fake.reopen();
    await act(async () => {});
    expect(watches()).toHaveLength(2);
    expect(watches()[0].closed).toBe(true);
    await tell(watches()[0], waiting);
    expect(screen.queryByRole("dialog")).toBeNull();
    await tell(watches()[1], waiting);
    expect(screen.getByRole("dialog")).toBeTruthy();
  });

  it.each([
    ["the program cannot be reached", false, UNREACHABLE],
    ["too many pages are open", true, "request refused: 4 pages of the main window are open already"],
  ])(
    "when %s, says so until the stream is back, and shows its runs as going on meanwhile: %s",
    async (_name, live, refusal) => {
      await mounted();
      await tell(watches()[0], waiting);
      await act(async () => fake.refuseStream(refusal));
      expect(document.querySelector(".banner.danger")?.textContent).toBe(
        `Runs that are going on could not be looked up, so their questions may not show here: ${refusal}`,
      );
      expect(screen.queryByRole("dialog") !== null).toBe(live);
      expect(document.querySelector(".chat-header .status") !== null).toBe(live);
      expect(document.querySelector(".chat-header .stop")).toHaveProperty("disabled", !live);
      // The stream is back, and its watch lists the runs that go on.
      await act(async () => {
        fake.refuseStream(null);
        fake.reopen();
      });
      await tell(watches()[1], waiting);
      expect(document.querySelector(".banner.danger")).toBeNull();
      expect(screen.getByRole("dialog", { name: "Approve fs_write?" })).toBeTruthy();
      expect(document.querySelector(".chat-header .status")?.textContent).toBe("Step 3 · openai:m");
    },
  );

  it("says so when the runs cannot be looked up, until a watch succeeds", async () => {
    fake.on("watch_runs", () => Promise.reject("Command watch_runs not found"));
    await mounted();
    expect(document.querySelector(".banner.danger")?.textContent).toBe(
      "Runs that are going on could not be looked up, so their questions may not show here: Command watch_runs not found",
    );
    fake.on("watch_runs", () => null);
    fake.reopen();
    await act(async () => {});
    expect(document.querySelector(".banner.danger")).toBeNull();
  });
});
