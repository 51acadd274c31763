import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { approvalRequest, commandDetail } from "../testing/fixtures";
import type { ApprovalDetail, ApprovalDetailComputer } from "../types";
import { ApprovalDialog, type QuestionChat } from "./ApprovalDialog";
import { ABOVE_DIALOGS_CLASS } from "./focusTrap";

function show(change: Parameters<typeof approvalRequest>[0] = {}) {
  const onAnswer = vi.fn();
  const view = render(
    <>
      <textarea aria-label="composer" />
      <ApprovalDialog request={approvalRequest(change)} onAnswer={onAnswer} />
    </>,
  );
  return { onAnswer, ...view };
}

const buttonNames = () => screen.getAllByRole("button").map((b) => b.textContent);
const ctrlEnter = (target: Element | Window, extra: object = {}) =>
  fireEvent.keyDown(target, { key: "Enter", ctrlKey: true, ...extra });

describe("ApprovalDialog answers", () => {
  it.each<[string, boolean, string[]]>([
    ["with a session grant", true, ["Approve once", "Approve for session", "Deny", "Deny and tell the agent…"]],
    ["without a session grant", false, ["Approve once", "Deny", "Deny and tell the agent…"]],
  ])("offers its buttons %s", (_name, allowed, names) => {
    show({ session_grant_allowed: allowed });
    expect(buttonNames()).toEqual(names);
  });

  it.each<[string, object]>([
    ["Approve once", { response: "approve_once" }],
    ["Approve for session", { response: "approve_session" }],
    ["Deny", { response: "deny", feedback: null }],
  ])("%s answers %j", (name, response) => {
    const { onAnswer } = show();
    fireEvent.click(screen.getByRole("button", { name }));
    expect(onAnswer).toHaveBeenCalledWith(response);
  });

  it("feedback mode sends the typed text, also an empty one, and Back keeps it", () => {
    const { onAnswer } = show();
    fireEvent.click(screen.getByRole("button", { name: "Deny and tell the agent…" }));
    expect(onAnswer).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Deny and send" }));
    expect(onAnswer).toHaveBeenLastCalledWith({ response: "deny", feedback: "" });

    const area = screen.getByPlaceholderText("Tell the agent what to do instead…");
    expect(document.activeElement).toBe(area);
    fireEvent.change(area, { target: { value: "use the temp folder" } });
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    fireEvent.click(screen.getByRole("button", { name: "Deny and tell the agent…" }));
    expect(screen.getByPlaceholderText("Tell the agent what to do instead…")).toHaveProperty(
      "value",
      "use the temp folder",
    );
  });
});

describe("ApprovalDialog keyboard", () => {
  it("Ctrl+Enter outside any text field approves once and suppresses the default", () => {
    const { onAnswer } = show();
    const event = new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true, cancelable: true });
    document.body.dispatchEvent(event);
    expect(onAnswer).toHaveBeenCalledWith({ response: "approve_once" });
    expect(event.defaultPrevented).toBe(true);
  });

  // The chord that sends a message must not answer a question that appeared while the user typed.
  it.each<[string, object]>([
    ["pressed in the message composer", {}],
    ["held down (auto-repeat)", { repeat: true }],
  ])("Ctrl+Enter %s answers nothing", (name, extra) => {
    const { onAnswer } = show();
    const target = name.includes("composer") ? screen.getByLabelText("composer") : document.body;
    ctrlEnter(target, extra);
    expect(onAnswer).not.toHaveBeenCalled();
  });

  it("Ctrl+Enter in the feedback text denies with the text and never approves", () => {
    const { onAnswer } = show();
    fireEvent.click(screen.getByRole("button", { name: "Deny and tell the agent…" }));
    const area = screen.getByPlaceholderText("Tell the agent what to do instead…");
    fireEvent.change(area, { target: { value: "no" } });
    ctrlEnter(document.body);
    expect(onAnswer).not.toHaveBeenCalled();
    ctrlEnter(area);
    expect(onAnswer.mock.calls).toEqual([[{ response: "deny", feedback: "no" }]]);
  });

  it("removes its shortcut when it closes", () => {
    const { onAnswer, unmount } = show();
    unmount();
    ctrlEnter(document.body);
    expect(onAnswer).not.toHaveBeenCalled();
  });
});

describe("ApprovalDialog content", () => {
  it("shows the question, its step, model, reason and risk", () => {
    const { container } = show({ tool: "shell_exec", risk: "control", step: 4, model: "m-1", reason: "asks always" });
    expect(screen.getByRole("dialog", { name: "Approve shell_exec?" })).toBeTruthy();
    expect(container.querySelector(".risk.risk-control")?.textContent).toBe("computer control");
    expect(screen.getByText(/^Step 4 · requested by/).textContent).toBe("Step 4 · requested by m-1 · asks always");
    expect(container.querySelector(".summary")?.textContent).toBe("Write notes.txt");
  });

  it.each<[string, ApprovalDetail, string]>([
    ["a command with nothing set", commandDetail(), "cwd (workspace) · timeout default s"],
    [
      "a command with everything set",
      commandDetail({ shell: "bash", cwd: "/w", timeout_s: 30, runs_as: "alice" }),
      "bash · cwd /w · timeout 30 s · runs as alice",
    ],
    ["a new file", { kind: "diff", path: "a.txt", diff: "+x", new_file: true }, "New file a.txt"],
    ["a changed file", { kind: "diff", path: "a.txt", diff: "+x", new_file: false }, "Modify a.txt"],
    [
      "an unresolved address",
      { kind: "url", url: "https://e.com", resolved_ip: null, allowlisted: false },
      "resolves to unknown · not allowlisted",
    ],
    [
      "an allowlisted address",
      { kind: "url", url: "https://e.com", resolved_ip: "1.2.3.4", allowlisted: true },
      "resolves to 1.2.3.4 · allowlisted",
    ],
  ])("describes %s", (_name, detail, line) => {
    const { container } = show({ detail });
    const lines = [...container.querySelectorAll("p.muted")].map((p) => p.textContent);
    expect(lines).toContain(line);
  });

  it.each<[string, string, boolean, string[]]>([
    ["the summary of a write names the file", "Modify /w/a.txt", false, ["Modify /w/a.txt"]],
    ["the summary of a new file names it", "Create /w/a.txt", true, ["Create /w/a.txt"]],
    ["a summary that names no file", "Write a file", false, ["Modify /w/a.txt"]],
  ])("names the file a write changes once: %s", (_name, summary, newFile, lines) => {
    const { container } = show({
      summary,
      detail: { kind: "diff", path: "/w/a.txt", diff: "", new_file: newFile },
    });
    const naming = [...container.querySelectorAll(".modal-body > p")]
      .map((p) => p.textContent ?? "")
      .filter((text) => text.includes("/w/a.txt"));
    expect(naming).toEqual(lines);
    expect(container.querySelector(".no-change")).not.toBeNull();
  });

  it("shows why an answer did not go through, and keeps the question open", () => {
    render(
      <ApprovalDialog
        request={approvalRequest()}
        onAnswer={() => {}}
        error="The answer did not reach the run: no such approval"
      />,
    );
    expect(screen.getByRole("alert").textContent).toBe("The answer did not reach the run: no such approval");
    expect(screen.getByRole("button", { name: "Approve once" })).toBeTruthy();
  });

  it("shows generic arguments as indented JSON and a desktop action in the wide dialog", () => {
    const { container, unmount } = show({ detail: { kind: "generic", args: { a: [1] } } });
    expect(container.querySelector("pre.boxed")?.textContent).toBe('{\n  "a": [\n    1\n  ]\n}');
    unmount();
    const computer: ApprovalDetailComputer = {
      kind: "computer",
      action: "left_click",
      params: {},
      image: null,
      points: [],
      monitor: null,
      text: null,
      keys: [],
      notes: [],
    };
    show({ detail: computer });
    expect(screen.getByRole("dialog").className).toBe("modal wide");
  });
});

describe("ApprovalDialog what it shows of the model's text", () => {
  it.each<[string, boolean, string]>([
    ["an unchanged file", false, "No change: the file already has this content."],
    ["an empty new file", true, "The new file is empty."],
  ])("says so for %s instead of an empty diff", (_name, newFile, text) => {
    const { container } = show({ detail: { kind: "diff", path: "a.txt", diff: "", new_file: newFile } });
    expect(container.querySelector(".no-change")?.textContent).toBe(text);
    expect(container.querySelector(".diff")).toBeNull();
  });

  it("shows the summary's command as code, and hidden characters escaped in every box", () => {
    const { container, unmount } = show({
      summary: "Run `echo \u202Eok …` in /w",
      detail: commandDetail({ command: "echo \u202Eok\nrm -rf ~" }),
    });
    expect(container.querySelector(".summary code")?.textContent).toBe("echo \\u202Eok …");
    expect(container.querySelector("pre.command")?.textContent).toBe("1echo \\u202Eok2rm -rf ~");
    unmount();
    const url = show({
      detail: { kind: "url", url: "https://e.com/\u202Egpj.exe", resolved_ip: null, allowlisted: false },
    });
    expect(url.container.querySelector("pre.url")?.textContent).toBe("https://e.com/\\u202Egpj.exe");
  });
});

describe("ApprovalDialog focus", () => {
  function Page({ open }: { open: boolean }) {
    return (
      <>
        <textarea aria-label="composer" />
        <div className={ABOVE_DIALOGS_CLASS}>
          <button type="button">■ E-STOP</button>
        </div>
        <button type="button">Settings</button>
        {open && <ApprovalDialog request={approvalRequest()} onAnswer={() => {}} />}
      </>
    );
  }
  function shownOverPage() {
    const view = render(<Page open={false} />);
    screen.getByLabelText("composer").focus();
    view.rerender(<Page open />);
    return view;
  }
  const tab = (shiftKey = false) =>
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Tab", shiftKey });
  const focused = () => document.activeElement?.textContent;

  it("stays where it was when the dialog opens; Tab goes round the dialog and the E-STOP only", () => {
    shownOverPage();
    expect(document.activeElement).toBe(screen.getByLabelText("composer"));
    const seen = [];
    for (let i = 0; i < 6; i++) {
      tab();
      seen.push(focused());
    }
    expect(seen).toEqual([
      "Approve once",
      "Approve for session",
      "Deny",
      "Deny and tell the agent…",
      "■ E-STOP",
      "Approve once",
    ]);
    tab(true);
    expect(focused()).toBe("■ E-STOP");
  });

  it("gives the focus back when it closes", () => {
    const { rerender } = shownOverPage();
    tab();
    expect(focused()).toBe("Approve once");
    rerender(<Page open={false} />);
    expect(document.activeElement).toBe(screen.getByLabelText("composer"));
  });
});

describe("ApprovalDialog chat line", () => {
  it.each<[string, QuestionChat | null, string | null]>([
    ["a chat on screen by its title", { title: "Plan the trip", onScreen: true }, "Chat: Plan the trip"],
    ["another chat with a mark", { title: "Backup", onScreen: false }, "Chat: Backupnot the chat on screen"],
    ["a title being read", { title: undefined, onScreen: true }, "Chat: …"],
    ["a title that could not be read", { title: null, onScreen: true }, "Chat: (title not known)"],
    ["an empty title", { title: "", onScreen: true }, "Chat: (untitled)"],
    ["hidden characters in a title, escaped", { title: "a\u202Eb", onScreen: true }, "Chat: a\\u202Eb"],
    ["no chat at all", null, null],
  ])("shows %s", (_name, chat, text) => {
    render(<ApprovalDialog request={approvalRequest()} onAnswer={vi.fn()} chat={chat} />);
    expect(document.querySelector(".chat-line")?.textContent ?? null).toBe(text);
  });
});
