import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { INTERRUPTED, UNREACHABLE } from "../host";
import { RunTracker } from "../runTracker";
import { fake, FakeChannel } from "../testing/fakeHost";
import {
  approvalRequest,
  assistantMessage,
  liveRun,
  providerError,
  started,
  stepStarted,
  usageEvent,
  usageSummary,
} from "../testing/fixtures";
import type { AgentEvent, LiveRun, Message, SessionSummary } from "../types";
import { ChatView } from "./ChatView";

vi.mock("../host", async () => (await import("../testing/fakeHost")).hostModule);

let stored: Message[];
// The chats the core holds: those a page creates are listed from then on.
let listed: SessionSummary[];

beforeEach(() => {
  fake.reset();
  stored = [];
  listed = [{ id: "s-old", title: "Older chat", created_at: "", updated_at: "" }];
  fake.on("list_sessions", () => [...listed]);
  fake.on("list_models", () => [
    { provider: "openai", model: "gpt-b", price: { in: 2, out: 8, vision: false }, source: "static" },
    { provider: "openai", model: "gpt-a", price: { in: 0.5, out: 1.5, vision: true }, source: "static" },
    { provider: "gemini", model: "g-1", price: { in: 1, out: 1 }, source: "static" },
  ]);
  fake.on("create_session", (args) => {
    const created = { id: "s-new", title: args.title as string, created_at: "", updated_at: "" };
    listed = [created, ...listed];
    return created;
  });
  fake.on("load_session", () => stored);
  fake.on("usage_summary", () => usageSummary());
  fake.on("send_message", () => "run-1");
});

async function mounted(estop = false, tracker = new RunTracker()) {
  const view = render(<ChatView estop={estop} priceTableAsOf="2026-01-01" tracker={tracker} />);
  await act(async () => {});
  return { ...view, tracker };
}

function textArea(): HTMLTextAreaElement {
  return document.querySelector(".composer textarea") as HTMLTextAreaElement;
}
async function type(text: string) {
  fireEvent.change(textArea(), { target: { value: text } });
}
async function send() {
  await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Send" })));
}
function runChannel(): FakeChannel<AgentEvent> {
  const calls = fake.callsOf("send_message");
  return calls[calls.length - 1].onEvent as FakeChannel<AgentEvent>;
}
async function deliver(...events: AgentEvent[]) {
  await act(async () => {
    for (const event of events) runChannel().onmessage(event);
  });
}
// The list asks for older messages once the top of what it holds has been in view for a moment: when that
// happens depends on the clock, so the reads of older pages are left out where they do not matter.
const olderRead = (call: { command: string; args: Record<string, unknown> }) =>
  call.command === "load_session" && typeof call.args.beforeId === "string";
const commandsSent = () => fake.calls.filter((call) => !olderRead(call)).map((call) => call.command);
const tailReads = () =>
  fake.calls.filter((call) => call.command === "load_session" && !olderRead(call)).map((call) => call.args);
const bubbles = () => [...document.querySelectorAll(".messages .msg")].map((m) => m.textContent);
const infoBanners = () => [...document.querySelectorAll(".chat-column .banner.info")].map((b) => b.textContent);

describe("sending", () => {
  it("without a session creates one named by the first 60 characters, selects it and shows the message", async () => {
    stored = [{ id: "u0", role: "user", parts: [{ type: "text", text: "earlier" }] }];
    await mounted();
    const text = "x".repeat(15) + " " + "y".repeat(59);
    await type(text);
    await send();
    expect(fake.callsOf("create_session")).toEqual([{ title: text.slice(0, 60) }]);
    expect(commandsSent().slice(2)).toEqual([
      "create_session",
      "usage_summary",
      "load_session",
      "list_sessions",
      "send_message",
    ]);
    expect(fake.callsOf("send_message")[0]).toMatchObject({ sessionId: "s-new", text, images: [], model: null });
    expect(bubbles()).toEqual(["earlier", text]);
    expect(textArea().value).toBe("");
  });

  it.each<[string, string, boolean]>([
    ["spaces alone", "   ", false],
    ["text", " hi ", true],
  ])("%s without an attachment sends: %s", async (_name, text, sends) => {
    await mounted();
    await type(text);
    await send();
    expect(fake.callsOf("send_message").length).toBe(sends ? 1 : 0);
  });

  it("spaces with an attachment send the spaces as they are", async () => {
    await mounted();
    const file = new File([new Uint8Array([1, 2, 3])], "a.png", { type: "image/png" });
    const chooser = document.querySelector('input[type="file"]') as HTMLInputElement;
    expect(chooser.accept).toBe("image/png,image/jpeg,image/webp,image/gif");
    await act(async () => void fireEvent.change(chooser, { target: { files: [file] } }));
    await waitFor(() => expect(document.querySelector('img[alt="attachment"]')).not.toBeNull());
    await type("  ");
    await send();
    expect(fake.callsOf("send_message")[0]).toMatchObject({
      text: "  ",
      images: [{ mime: "image/png", data_b64: "AQID" }],
    });
    expect(document.querySelector('img[alt="attachment"]')).toBeNull();
  });

  it("a second press before the run has started sends nothing more", async () => {
    let reply: (id: string) => void = () => {};
    fake.on("send_message", () => new Promise((resolve) => (reply = resolve)));
    await mounted();
    await type("one");
    await send();
    await type("two");
    await act(async () => void fireEvent.keyDown(textArea(), { key: "Enter", ctrlKey: true }));
    await act(async () => reply("run-1"));
    expect(fake.callsOf("send_message").map((a) => a.text)).toEqual(["one"]);
  });

  it.each<[string, () => Promise<never>]>([
    ["refused", () => Promise.reject("emergency stop is active")],
    ["lost with the program gone", () => Promise.reject("request failed: Failed to fetch")],
  ])("gives a %s message back to the composer, images included, and does not show it as sent", async (_n, fail) => {
    fake.on("send_message", fail);
    await mounted();
    const file = new File([new Uint8Array([1, 2, 3])], "a.png", { type: "image/png" });
    const chooser = document.querySelector('input[type="file"]') as HTMLInputElement;
    await act(async () => void fireEvent.change(chooser, { target: { files: [file] } }));
    await waitFor(() => expect(document.querySelector('img[alt="attachment"]')).not.toBeNull());
    await type("hello\nsecond line");
    await send();
    const [reason] = await fail().catch((error: string) => [error]);
    expect(screen.getByText(reason).className).toBe("banner danger");
    expect(textArea().value).toBe("hello\nsecond line");
    expect(document.querySelectorAll('img[alt="attachment"]')).toHaveLength(1);
    expect(bubbles()).toEqual([]);
    // Sent again once the program answers.
    fake.on("send_message", () => "run-2");
    await send();
    expect(fake.callsOf("send_message").map((call) => [call.text, (call.images as unknown[]).length])).toEqual([
      ["hello\nsecond line", 1],
      ["hello\nsecond line", 1],
    ]);
    expect(textArea().value).toBe("");
  });

  it("keeps what was typed while a failing send was on its way, after the message", async () => {
    let fail: (reason: string) => void = () => {};
    fake.on("send_message", () => new Promise((_resolve, reject) => (fail = reject)));
    await mounted();
    await type("first");
    await send();
    expect(textArea().value).toBe("");
    await type("more");
    await act(async () => fail("request failed: the connection to Tolvar Agent was interrupted"));
    expect(textArea().value).toBe("first\nmore");
  });

  it("keeps saying the message was not sent when the chat cannot be read again either", async () => {
    await mounted();
    await type("hello");
    fake.on("send_message", () => Promise.reject("request failed: Failed to fetch"));
    fake.on("load_session", () => Promise.reject("request failed: Failed to fetch"));
    await send();
    expect(document.querySelector(".banner.danger")?.textContent).toBe("request failed: Failed to fetch");
    expect(textArea().value).toBe("hello");
  });

  // With the program gone, or this page one too many for it, a message goes nowhere: a new chat is not
  // made for it, and the failure reads the same in a new chat and in one that exists. Why is said
  // once, above every tab, while the refusal holds; a stream that dropped a moment ago says so here.
  it.each<[string, string, boolean, string]>([
    ["the program cannot be reached", UNREACHABLE, true, "The message was not sent."],
    [
      "the page was refused its event stream",
      "request refused: 4 pages of the main window are open already",
      true,
      "The message was not sent.",
    ],
    ["the event stream has just dropped", INTERRUPTED, false, INTERRUPTED],
  ])(
    "when %s, says so the same way in a new chat and an old one, and makes no chat",
    async (_name, refusal, toldAbove, text) => {
      fake.channelsRefused = refusal;
      fake.on("create_session", () => Promise.reject("request failed: Failed to fetch"));
      fake.on("send_message", () => Promise.reject(refusal));
      await mounted();
      if (toldAbove) await act(async () => fake.refuseStream(refusal));
      await type("hello");
      await send();
      expect(fake.callsOf("create_session")).toEqual([]);
      const inNewChat = document.querySelector(".banner.danger")?.textContent;
      expect(textArea().value).toBe("hello");
      await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Older chat" })));
      await send();
      expect(fake.callsOf("send_message")).toHaveLength(1);
      const inOldChat = document.querySelector(".banner.danger")?.textContent;
      expect([inNewChat, inOldChat]).toEqual([text, text]);
      expect(textArea().value).toBe("hello");
      expect(bubbles()).toEqual([]);
    },
  );

  it("shows the core's refusal of a message as it is", async () => {
    fake.on("send_message", () => Promise.reject("Emergency stop is active. Click Resume first."));
    await mounted();
    await type("hello");
    await send();
    expect([...document.querySelectorAll(".banner")].map((b) => b.textContent)).toEqual([
      "Emergency stop is active. Click Resume first.",
    ]);
  });

  it("keeps the answer a run streamed before the program stopped when the next message fails", async () => {
    const { tracker } = await mounted();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Older chat" })));
    await act(async () =>
      tracker.receive({
        kind: "live_runs",
        runs: [liveRun("r-a", "s-old", stepStarted(1), { type: "text_delta", text: "Half an ans" })],
      }),
    );
    // The program is gone: no run can be known to go on.
    await act(async () => tracker.receive({ kind: "live_runs", runs: [] }));
    expect(document.querySelector(".msg.streaming")?.textContent).toBe("Half an ans");
    fake.channelsRefused = UNREACHABLE;
    fake.on("send_message", () => Promise.reject(UNREACHABLE));
    fake.on("load_session", () => Promise.reject("request failed: Failed to fetch"));
    await act(async () => fake.refuseStream(UNREACHABLE));
    await type("are you there?");
    await send();
    expect(document.querySelector(".banner.danger")?.textContent).toBe("The message was not sent.");
    expect(document.querySelector(".msg.streaming")?.textContent).toBe("Half an ans");
    expect(textArea().value).toBe("are you there?");
  });

  it("shows a message the core stored before its send failed, from the reloaded chat", async () => {
    fake.on("send_message", () => {
      stored = [{ id: "u1", role: "user", parts: [{ type: "text", text: "hello" }] }];
      return Promise.reject("the run could not start");
    });
    await mounted();
    await type("hello");
    await send();
    expect(bubbles()).toEqual(["hello"]);
    expect(textArea().value).toBe("hello");
  });

  it("keeps the text when the session cannot be created", async () => {
    fake.on("create_session", () => Promise.reject("sqlite: disk full"));
    await mounted();
    await type("hello");
    await send();
    expect(screen.getByText("sqlite: disk full")).toBeTruthy();
    expect(textArea().value).toBe("hello");
  });
});

describe("the model picker", () => {
  it("sends the automatic chain for a model id of spaces and a chosen model as typed", async () => {
    await mounted();
    fireEvent.change(screen.getByLabelText("Provider"), { target: { value: "openai" } });
    fireEvent.change(screen.getByLabelText("Model"), { target: { value: "   " } });
    await type("a");
    await send();
    expect(fake.callsOf("send_message")[0].model).toBeNull();
  });

  it("offers the provider's models sorted, empties the id on a change and hides it for the chain", async () => {
    await mounted();
    const provider = screen.getByLabelText("Provider") as HTMLSelectElement;
    expect([...provider.options].map((o) => o.textContent)).toEqual([
      "Auto (fallback chain)",
      "OpenRouter",
      "OpenAI",
      "Anthropic",
      "Gemini",
      "Ollama",
    ]);
    fireEvent.change(provider, { target: { value: "openai" } });
    const options = [...document.querySelectorAll("datalist option")].map((o) => [
      (o as HTMLOptionElement).value,
      o.textContent,
    ]);
    expect(options).toEqual([
      ["gpt-a", "$0.500/$1.50 per M"],
      ["gpt-b", "$2.00/$8.00 per M · text-only"],
    ]);
    fireEvent.change(screen.getByLabelText("Model"), { target: { value: "gpt-a " } });
    fireEvent.change(provider, { target: { value: "anthropic" } });
    expect((screen.getByLabelText("Model") as HTMLInputElement).value).toBe("");
    fireEvent.change(provider, { target: { value: "auto" } });
    expect(screen.queryByLabelText("Model")).toBeNull();
  });
});

describe("a run", () => {
  async function running() {
    const view = await mounted();
    await type("go");
    await send();
    await deliver(started());
    return view;
  }

  it("shows its status, its banners and, at the end, the stored session", async () => {
    await running();
    await deliver(
      { type: "step_started", step: 2, provider: "openai", model: "gpt-a", fallback_reason: "rate limited" },
      {
        type: "budget_warning",
        statuses: [
          {
            scope: "run",
            provider: null,
            spent_usd: 0.5,
            projected_usd: 0.6,
            soft_usd: 0.4,
            hard_usd: 1,
            level: "soft",
            action_on_soft: "warn",
          },
          {
            scope: "day",
            provider: null,
            spent_usd: 0.1,
            projected_usd: 0.1,
            soft_usd: 4,
            hard_usd: 5,
            level: "ok",
            action_on_soft: "warn",
          },
        ],
      },
      providerError("502", "server", "openai", "gpt-a"),
    );
    expect(document.querySelector(".chat-header .status")?.textContent).toBe(
      "Step 2 · openai:gpt-afallback — rate limited",
    );
    expect(screen.getByText(/^Budget warning:/).textContent).toBe("Budget warning: run $0.500 of $1.00");
    expect(screen.getByText("openai:gpt-a — server: 502 → retry").className).toBe("banner warn small");

    stored = [{ id: "m1", role: "user", parts: [{ type: "text", text: "go" }] }];
    await deliver(usageEvent("a1"), { type: "run_finished", run_id: "run-1", outcome: { kind: "e_stopped" } });
    // The stop was released meanwhile (the view is given no latched stop).
    expect(screen.getByText("Stopped by the emergency stop.").className).toBe("banner danger");
    expect(fake.callsOf("usage_summary").slice(-2)).toEqual([
      { sessionId: "s-new", runId: "run-1", lastMessageId: "a1" },
      { sessionId: "s-new", runId: "run-1", lastMessageId: "a1" },
    ]);
    expect(bubbles()).toEqual(["go"]);
  });

  // The banner of a run the emergency stop ended asks for Resume only while the stop holds.
  it("says what the emergency stop did to the run, and asks for Resume only until it is given", async () => {
    const tracker = new RunTracker();
    const view = await mounted(false, tracker);
    await type("go");
    await send();
    await deliver(started());
    const shown = (estop: boolean) =>
      view.rerender(<ChatView estop={estop} priceTableAsOf="2026-01-01" tracker={tracker} />);
    shown(true);
    await deliver({ type: "run_finished", run_id: "run-1", outcome: { kind: "e_stopped" } });
    const banner = () => document.querySelector(".chat-column .banner.danger")?.textContent;
    expect(banner()).toBe("Emergency stop: nothing runs until you click Resume.");
    shown(false);
    expect(banner()).toBe("Stopped by the emergency stop.");
  });

  it.each<[string, AgentEvent, string | null]>([
    ["completed", { type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } }, null],
    [
      "max_steps",
      { type: "run_finished", run_id: "run-1", outcome: { kind: "max_steps" } },
      "Stopped: maximum number of steps reached.",
    ],
    [
      "budget_reached",
      { type: "run_finished", run_id: "run-1", outcome: { kind: "budget_reached", detail: "day" } },
      "Budget reached (day). Raise the budget or use a free/local model.",
    ],
    [
      "no_model",
      { type: "run_finished", run_id: "run-1", outcome: { kind: "no_model", detail: "no key" } },
      "No usable model: no key. Check keys and the fallback chain in Settings.",
    ],
  ])("an outcome %s shows its banner", async (_name, event, text) => {
    await running();
    await deliver(event);
    const banner = document.querySelector(".banner.info");
    expect(banner?.textContent ?? null).toBe(text);
  });

  it("a budget warning whose statuses are all fine still names itself", async () => {
    await running();
    await deliver({
      type: "budget_warning",
      statuses: [
        {
          scope: "day",
          provider: null,
          spent_usd: 0.1,
          projected_usd: 0.1,
          soft_usd: 4,
          hard_usd: 5,
          level: "ok",
          action_on_soft: "warn",
        },
      ],
    });
    expect(document.querySelector(".banner.warn")?.textContent).toBe("Budget warning: ");
  });

  it("shows the run's messages not yet stored, then the stored ones", async () => {
    await running();
    await deliver({
      type: "message_done",
      message: { id: "a1", role: "assistant", parts: [{ type: "text", text: "done" }] },
    });
    expect(bubbles()).toEqual(["go", "done"]);
  });

  it("+ New chat clears everything shown", async () => {
    await running();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "+ New chat" })));
    expect(bubbles()).toEqual([]);
    expect(document.querySelector(".chat-header .status")).toBeNull();
    expect(screen.getByText("No usage yet.")).toBeTruthy();
  });
});

describe("the emergency stop", () => {
  it("locks the composer until it is released", async () => {
    const { rerender, tracker } = await mounted(true);
    expect(textArea().disabled).toBe(true);
    expect(textArea().placeholder).toBe("Emergency stop is active — click Resume first.");
    expect(screen.getByRole("button", { name: "Send" })).toHaveProperty("disabled", true);
    rerender(<ChatView estop={false} priceTableAsOf="" tracker={tracker} />);
    expect(textArea().disabled).toBe(false);
    expect(textArea().placeholder).toBe("Ask Tolvar Agent… (Ctrl+Enter to send)");
    await type("again");
    await send();
    expect(fake.callsOf("send_message")).toHaveLength(1);
  });
});

// Every message of these chats is drawn in jsdom (see testSetup.ts): a minute and more beside a heavily
// loaded machine's other work (65 to 79 s at load 45 to 105), against a few seconds on a quiet one.
const LONG_CHAT_MS = 240_000;

describe("a long chat", () => {
  const chat = (from: number, to: number) =>
    Array.from({ length: to - from }, (_, i) => assistantMessage(`m${from + i}`, `message ${from + i}`));
  const pages = () => fake.callsOf("load_session").map((args) => [args.beforeId, args.limit]);
  // Opens the chat and waits until the list has read as many pages as it asks for: it asks for the next
  // a moment after the first message it holds is drawn.
  async function openOlder(count: number) {
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Older chat" })));
    for (let read = 1; read < count; read++) {
      // The reader scrolls to the top of what is held.
      const box = document.querySelector(".messages")!;
      await act(async () => void fireEvent.scroll(box, { target: { scrollTop: 0 } }));
      await waitFor(() => expect(pages().length).toBeGreaterThan(read), { timeout: 10_000 });
    }
    await act(async () => {});
    expect(pages()).toHaveLength(count);
  }

  it(
    "shows its last messages first, then older ones a page at a time up to its first",
    { timeout: LONG_CHAT_MS },
    async () => {
      stored = chat(0, 1080);
      await mounted();
      await openOlder(4);
      // The list's top is in view from the start here: every page is read, and no more once one is empty.
      expect(pages()).toEqual([
        [null, 50],
        ["m1030", 1000],
        ["m30", 1000],
        ["m0", 1000],
      ]);
      const shown = bubbles();
      expect([shown.length, shown[0], shown.at(-1)]).toEqual([1080, "message 0", "message 1079"]);
    },
  );

  it("after a run, keeps the older messages it holds and reads the end again", { timeout: LONG_CHAT_MS }, async () => {
    stored = chat(0, 1080);
    await mounted();
    await openOlder(4);
    stored = [...stored, { id: "u", role: "user", parts: [{ type: "text", text: "go" }] }, ...chat(1080, 1081)];
    await type("go");
    await send();
    await deliver(started(), { type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } });
    expect(pages().at(-1)).toEqual([null, 1000]);
    const shown = bubbles();
    expect([shown.length, shown[0], shown.slice(-3)]).toEqual([
      1082,
      "message 0",
      ["message 1079", "go", "message 1080"],
    ]);
  });

  it("shows what it held when an older page cannot be read, and says why", async () => {
    stored = chat(0, 120);
    fake.on("load_session", (args) => (args.beforeId ? Promise.reject("sqlite: disk I/O error") : stored));
    await mounted();
    await openOlder(2);
    expect(bubbles()).toHaveLength(50);
    expect(screen.getByText("The chat could not be loaded: sqlite: disk I/O error").className).toBe("banner danger");
  });
});

describe("sessions", () => {
  it("selecting one loads its messages and usage, and deleting it asks first", async () => {
    stored = [{ id: "u", role: "user", parts: [{ type: "text", text: "old text" }] }];
    await mounted();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Older chat" })));
    expect(fake.callsOf("usage_summary")).toEqual([{ sessionId: "s-old", runId: null, lastMessageId: null }]);
    expect(bubbles()).toEqual(["old text"]);
    expect(document.querySelector(".sessions li.active")?.textContent).toContain("Older chat");

    const confirm = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Delete session" })));
    expect(fake.callsOf("delete_session")).toEqual([]);
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Delete session" })));
    expect(confirm).toHaveBeenLastCalledWith('Delete "Older chat"?');
    expect(fake.callsOf("delete_session")).toEqual([{ sessionId: "s-old" }]);
    expect(document.querySelector(".sessions li.active")).toBeNull();
    // The deleted session leaves the screen with its messages and usage, and the screen says so.
    expect(bubbles()).toEqual([]);
    expect(screen.getByText("No usage yet.")).toBeTruthy();
    expect(infoBanners()).toEqual(['The chat "Older chat" was deleted.']);
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "+ New chat" })));
    expect(infoBanners()).toEqual([]);
  });

  it("in a narrow window are laid over the chat from the header, and go once one is chosen", async () => {
    await mounted();
    const toggle = screen.getByRole("button", { name: "☰ Chats" });
    const list = screen.getByRole("navigation", { name: "Sessions" });
    expect(toggle.getAttribute("aria-controls")).toBe(list.id);
    for (const close of [
      () => fireEvent.click(screen.getByRole("button", { name: "Older chat" })),
      () => fireEvent.click(screen.getByRole("button", { name: "+ New chat" })),
      () => fireEvent.keyDown(list, { key: "Escape" }),
      () => fireEvent.click(document.querySelector(".sessions-scrim")!),
    ]) {
      await act(async () => void fireEvent.click(toggle));
      expect([list.className, toggle.getAttribute("aria-expanded")]).toEqual(["sessions open", "true"]);
      await act(async () => void close());
      expect([list.className, toggle.getAttribute("aria-expanded")]).toEqual(["sessions", "false"]);
    }
  });
});

describe("chats other pages make and delete", () => {
  const titles = () =>
    [...document.querySelectorAll(".sessions li")].map((li) => li.querySelector(".link")?.textContent);
  const elsewhere = (change: () => void) =>
    act(async () => {
      change();
      fake.emit("sessions-changed", null);
    });

  it("show in the list at once, and the chat shown leaves the screen when another page deletes it", async () => {
    stored = [{ id: "u", role: "user", parts: [{ type: "text", text: "old text" }] }];
    await mounted();
    expect(fake.listening("sessions-changed")).toBe(1);
    await elsewhere(() => listed.unshift({ id: "s-b", title: "Made in tab B", created_at: "", updated_at: "" }));
    expect(titles()).toEqual(["Made in tab B", "Older chat"]);
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Older chat" })));
    expect(bubbles()).toEqual(["old text"]);
    await elsewhere(() => (listed = listed.filter((session) => session.id !== "s-old")));
    expect(titles()).toEqual(["Made in tab B"]);
    expect(document.querySelector(".sessions li.active")).toBeNull();
    expect(bubbles()).toEqual([]);
    expect(infoBanners()).toEqual(['The chat "Older chat" was deleted.']);
    // The next message makes a chat of its own rather than going to the one that is gone.
    await type("hello");
    await send();
    expect(fake.callsOf("send_message").map((call) => call.sessionId)).toEqual(["s-new"]);
    expect(infoBanners()).toEqual([]);
  });

  it("are listed again when the event stream comes back", async () => {
    await mounted();
    listed.unshift({ id: "s-b", title: "Made while away", created_at: "", updated_at: "" });
    await act(async () => fake.reopen());
    expect(titles()).toEqual(["Made while away", "Older chat"]);
  });

  it("a list read before the chat shown was made neither hides it nor replaces a later list", async () => {
    const lists: ((sessions: SessionSummary[]) => void)[] = [];
    const loads: ((messages: Message[]) => void)[] = [];
    await mounted();
    fake.on("list_sessions", () => new Promise((resolve) => lists.push(resolve)));
    fake.on("load_session", () => new Promise((resolve) => loads.push(resolve)));
    const before = [...listed];
    await elsewhere(() => undefined);
    await type("hello");
    await send();
    expect(fake.callsOf("create_session")).toHaveLength(1);
    // The list read at the event answers once the new chat is shown, without it.
    await act(async () => lists[0](before));
    await act(async () => loads[0]([]));
    // Two reads more; the later one answers first.
    await elsewhere(() => undefined);
    await act(async () => lists[2]([...listed]));
    await act(async () => lists[1](before));
    expect(titles()).toEqual(["hello", "Older chat"]);
    expect(document.querySelector(".sessions li.active")?.textContent).toContain("hello");
    expect(fake.callsOf("send_message").map((call) => call.sessionId)).toEqual(["s-new"]);
    expect(bubbles()).toEqual(["hello"]);
  });
});

describe("the narrow chat list", () => {
  it("takes the focus, keeps it, closes on Escape wherever the focus is and gives it back", async () => {
    await mounted();
    const toggle = screen.getByRole("button", { name: "☰ Chats" });
    const list = screen.getByRole("navigation", { name: "Sessions" });
    toggle.focus();
    await act(async () => void fireEvent.click(toggle));
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "+ New chat" }));
    // Tab from the last control of the list comes back to its first, never to the fields behind.
    const inList = [...list.querySelectorAll("button")];
    inList.at(-1)!.focus();
    fireEvent.keyDown(document.activeElement!, { key: "Tab" });
    expect(document.activeElement).toBe(inList[0]);
    fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(inList.at(-1));
    expect(list.contains(document.activeElement)).toBe(true);
    // Escape from outside the list closes it too.
    textArea().focus();
    await act(async () => void fireEvent.keyDown(textArea(), { key: "Escape" }));
    expect(list.className).toBe("sessions");
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    // Closed by a choice inside it, it hands the focus back to its button.
    toggle.focus();
    await act(async () => void fireEvent.click(toggle));
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Older chat" })));
    expect(document.activeElement).toBe(toggle);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(list.className).toBe("sessions");
  });
});

describe("the session shown and the runs", () => {
  const byId: Record<string, Message[]> = {};
  beforeEach(() => {
    byId["s-a"] = [{ id: "a0", role: "user", parts: [{ type: "text", text: "in A" }] }];
    byId["s-b"] = [{ id: "b0", role: "user", parts: [{ type: "text", text: "in B" }] }];
    fake.on("list_sessions", () => [
      { id: "s-a", title: "Chat A", created_at: "", updated_at: "" },
      { id: "s-b", title: "Chat B", created_at: "", updated_at: "" },
    ]);
    fake.on("load_session", (args) => byId[args.sessionId as string]);
  });
  const open = (title: string) => act(async () => void fireEvent.click(screen.getByRole("button", { name: title })));
  const shownSession = () => document.querySelector(".sessions li.active")?.textContent;

  async function runningInA() {
    await mounted();
    await open("Chat A");
    await type("go");
    await send();
    const channel = runChannel();
    await deliver(started(), { type: "text_delta", text: "streamed in A" });
    return channel;
  }

  it("a run in A never reaches B's view, and the next message goes to B", async () => {
    const a = await runningInA();
    await open("Chat B");
    expect(bubbles()).toEqual(["in B"]);
    expect(document.querySelector(".chat-header .status")).toBeNull();
    expect(document.querySelector(".chat-header .stop")).toHaveProperty("disabled", true);

    byId["s-a"] = [...byId["s-a"], assistantMessage("a1", "answer in A")];
    await act(async () => {
      a.onmessage({ type: "text_delta", text: " and more" });
      a.onmessage({ type: "message_done", message: assistantMessage("a1", "answer in A") });
      a.onmessage(usageEvent("a1"));
      a.onmessage({ type: "run_finished", run_id: "run-1", outcome: { kind: "cancelled" } });
    });
    expect(shownSession()).toContain("Chat B");
    expect(bubbles()).toEqual(["in B"]);
    expect(document.querySelector(".banner")).toBeNull();

    await type("next");
    await send();
    expect(fake.callsOf("send_message").map((call) => call.sessionId)).toEqual(["s-a", "s-b"]);
    expect(bubbles()).toEqual(["in B", "next"]);
  });

  it("coming back to A during its run shows that run again", async () => {
    await runningInA();
    await open("Chat B");
    await deliver({ type: "text_delta", text: ", still going" });
    await open("Chat A");
    expect(shownSession()).toContain("Chat A");
    expect(document.querySelector(".msg.streaming")?.textContent).toBe("streamed in A, still going");
    expect(document.querySelector(".chat-header .stop")).toHaveProperty("disabled", false);
    // One run per session: A takes no second message while its run goes on.
    expect(screen.getByRole("button", { name: "Send" })).toHaveProperty("disabled", true);
  });

  it("a session's messages that arrive after the user moved on are not shown", async () => {
    let answerA: (messages: Message[]) => void = () => {};
    fake.on("load_session", (args) =>
      args.sessionId === "s-a" ? new Promise((resolve) => (answerA = resolve)) : byId["s-b"],
    );
    await mounted();
    await open("Chat A");
    await open("Chat B");
    await act(async () => answerA(byId["s-a"]));
    expect(shownSession()).toContain("Chat B");
    expect(bubbles()).toEqual(["in B"]);
  });
});

describe("a chat view mounted again", () => {
  it("shows the run that is still going, with its session", async () => {
    const tracker = new RunTracker();
    const first = await mounted(false, tracker);
    await type("go");
    await send();
    await deliver(started(), { type: "approval_pending", request: approvalRequest() });
    first.unmount();
    await deliver({ type: "step_started", step: 5, provider: "openai", model: "m", fallback_reason: null });
    await mounted(false, tracker);
    expect(document.querySelector(".chat-header .status")?.textContent).toBe("Step 5 · openai:m");
    expect(tailReads().at(-1)).toEqual({ sessionId: "s-new", beforeId: null, limit: 50, pictures: false });
  });

  it("starts empty after the run has ended", async () => {
    const tracker = new RunTracker();
    const first = await mounted(false, tracker);
    await type("go");
    await send();
    await deliver(started(), { type: "run_finished", run_id: "run-1", outcome: { kind: "cancelled" } });
    first.unmount();
    await mounted(false, tracker);
    expect(document.querySelector(".banner")).toBeNull();
    expect(document.querySelector(".chat-header .status")).toBeNull();
  });
});

describe("a page that comes back while a run goes on", () => {
  const stepTwo = stepStarted(2);
  const report = (tracker: RunTracker, ...runs: LiveRun[]) =>
    act(async () => tracker.receive({ kind: "live_runs", runs }));
  const watched = (tracker: RunTracker, event: AgentEvent) =>
    act(async () => tracker.receive({ kind: "run_event", run_id: "r-a", session_id: "s-old", event }));
  const status = () => document.querySelector(".chat-header .status")?.textContent ?? null;
  const stop = () => screen.getByRole("button", { name: "Stop" });

  it("shows the run's chat as if it had never been away, and the rest of its answer", async () => {
    stored = [{ id: "u0", role: "user", parts: [{ type: "text", text: "go on" }] }];
    const { tracker } = await mounted();
    expect(document.querySelector(".sessions li.active")).toBeNull();
    await report(tracker, liveRun("r-a", "s-old", stepTwo, { type: "text_delta", text: "Hel" }));
    expect(document.querySelector(".sessions li.active")?.textContent).toContain("Older chat");
    expect(status()).toBe("Step 2 · openai:m");
    expect(stop()).toHaveProperty("disabled", false);
    expect(screen.getByRole("button", { name: "❚❚ Pause" })).toBeTruthy();
    // One run per chat: the next question waits for this answer.
    await type("next question");
    expect(screen.getByRole("button", { name: "Send" })).toHaveProperty("disabled", true);
    await watched(tracker, { type: "text_delta", text: "lo" });
    expect(bubbles()).toEqual(["go on", "Hello"]);

    await act(async () => void fireEvent.click(stop()));
    expect(fake.callsOf("stop_run")).toEqual([{ runId: "r-a" }]);
    stored = [...stored, assistantMessage("a1", "Hello")];
    await watched(tracker, { type: "message_done", message: assistantMessage("a1", "Hello") });
    await watched(tracker, { type: "run_finished", run_id: "r-a", outcome: { kind: "cancelled" } });
    expect(status()).toBeNull();
    expect(bubbles()).toEqual(["go on", "Hello"]);
    // The chat's last page, which reaches back past what the run stored.
    expect(tailReads().at(-1)).toEqual({ sessionId: "s-old", beforeId: null, limit: 1000, pictures: false });
    expect(screen.getByRole("button", { name: "Send" })).toHaveProperty("disabled", false);
    await send();
    expect(fake.callsOf("send_message").map((call) => call.text)).toEqual(["next question"]);
  });

  // A run whose call was stored before 60 other messages: the page, loaded again, holds only the chat's
  // last 50. What the run finishes goes where the store has it, not after those 60, before the run's
  // end and after it.
  it("draws the run's messages where they are stored, whatever was added after them", async () => {
    const user: Message = { id: "u", role: "user", parts: [{ type: "text", text: "write it" }] };
    const call = assistantMessage("c", "call");
    const result = assistantMessage("r", "result");
    const later = Array.from({ length: 60 }, (_, i) => assistantMessage(`x${i}`, `later ${i}`));
    stored = [user, call, ...later];
    // The reader has not scrolled up yet: older pages are not read.
    fake.on("load_session", (args) => (args.limit === 1000 && args.beforeId ? new Promise(() => {}) : stored));
    const { tracker } = await mounted();
    await report(tracker, liveRun("r-a", "s-old", stepTwo, { type: "message_done", message: call }));
    stored = [user, call, result, ...later];
    await watched(tracker, { type: "message_done", message: result });
    expect(fake.callsOf("load_session").filter((args) => args.limit === 1)).toEqual([
      { sessionId: "s-old", beforeId: "c", limit: 1 },
    ]);
    expect(bubbles()).toHaveLength(50);
    expect(bubbles().at(-1)).toBe("later 59");
    await watched(tracker, { type: "run_finished", run_id: "r-a", outcome: { kind: "completed" } });
    const shown = bubbles();
    expect(shown.slice(shown.indexOf("call"), shown.indexOf("call") + 3)).toEqual(["call", "result", "later 0"]);
  });

  it("shows the chat of the run that waits for an answer", async () => {
    fake.on("list_sessions", () => [
      { id: "s-a", title: "Chat A", created_at: "", updated_at: "" },
      { id: "s-b", title: "Chat B", created_at: "", updated_at: "" },
    ]);
    const { tracker } = await mounted();
    await report(
      tracker,
      liveRun("r-a", "s-a", stepTwo, { type: "approval_pending", request: approvalRequest({ run_id: "r-a" }) }),
      liveRun("r-b", "s-b", stepTwo),
    );
    expect(document.querySelector(".sessions li.active")?.textContent).toContain("Chat A");
    expect(document.querySelector(".tool-card.pending")).toBeNull();
  });

  it("leaves the chat the user chose before the runs were reported", async () => {
    const { tracker } = await mounted();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "+ New chat" })));
    await report(tracker, liveRun("r-a", "s-old", stepTwo));
    expect(document.querySelector(".sessions li.active")).toBeNull();
    expect(status()).toBeNull();
  });

  it("after a trip to another tab shows the chat it showed, also one without a run", async () => {
    const tracker = new RunTracker();
    const first = await mounted(false, tracker);
    await report(tracker, liveRun("r-a", "s-old", stepTwo));
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "+ New chat" })));
    first.unmount();
    const second = await mounted(false, tracker);
    expect(document.querySelector(".sessions li.active")).toBeNull();
    second.unmount();
    tracker.remember("s-old");
    await mounted(false, tracker);
    expect(document.querySelector(".sessions li.active")?.textContent).toContain("Older chat");
    expect(status()).toBe("Step 2 · openai:m");
  });
});

describe("a failed command", () => {
  const openOlder = () => act(async () => void fireEvent.click(screen.getByRole("button", { name: "Older chat" })));
  const dangerBanners = () => [...document.querySelectorAll(".banner.danger")].map((b) => b.textContent);
  async function finishedRun() {
    await mounted();
    await type("go");
    await send();
    await deliver(started(), { type: "run_finished", run_id: "run-1", outcome: { kind: "completed" } });
  }
  async function stopPressed() {
    await mounted();
    await type("go");
    await send();
    await deliver(started());
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Stop" })));
  }

  it.each<[string, string, () => Promise<unknown>, string]>([
    ["list_sessions", "on opening the tab", mounted, "The chats could not be listed: no store"],
    ["list_models", "on opening the tab", mounted, "The model list could not be loaded: no store"],
    ["load_session", "on choosing a chat", () => mounted().then(openOlder), "The chat could not be loaded: no store"],
    [
      "usage_summary",
      "on choosing a chat",
      () => mounted().then(openOlder),
      "The chat's usage could not be loaded: no store",
    ],
    ["load_session", "at the end of a run", finishedRun, "The chat could not be loaded: no store"],
    ["usage_summary", "at the end of a run", finishedRun, "The chat's usage could not be loaded: no store"],
    ["stop_run", "on Stop", stopPressed, "The run could not be stopped: no store"],
  ])("%s %s is shown", async (command, _when, steps, text) => {
    fake.on(command, () => Promise.reject("no store"));
    await steps();
    expect(dangerBanners()).toEqual([text]);
  });

  it("a failed deletion is shown and the chat stays", async () => {
    fake.on("delete_session", () => Promise.reject("database is locked"));
    await mounted();
    await openOlder();
    vi.spyOn(window, "confirm").mockReturnValue(true);
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Delete session" })));
    expect(dangerBanners()).toEqual(["The chat could not be deleted: database is locked"]);
    expect(document.querySelector(".sessions li.active")?.textContent).toContain("Older chat");
  });

  it("of a chat the user has left is not shown, and another chat starts without the last one's", async () => {
    let failA: (reason: string) => void = () => {};
    fake.on("list_sessions", () => [
      { id: "s-a", title: "Chat A", created_at: "", updated_at: "" },
      { id: "s-b", title: "Chat B", created_at: "", updated_at: "" },
    ]);
    fake.on("load_session", (args) =>
      args.sessionId === "s-a" ? new Promise((_resolve, reject) => (failA = reject)) : Promise.reject("gone"),
    );
    await mounted();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Chat B" })));
    expect(dangerBanners()).toEqual(["The chat could not be loaded: gone"]);
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Chat A" })));
    expect(dangerBanners()).toEqual([]);
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Chat B" })));
    await act(async () => failA("too late"));
    expect(dangerBanners()).toEqual(["The chat could not be loaded: gone"]);
  });
});
