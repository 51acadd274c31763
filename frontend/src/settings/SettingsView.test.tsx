import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../testing/fakeHost";
import { secretField } from "../testing/secretFields";
import { appInfo, appSettings } from "../testing/fixtures";
import type { AppInfo, AppSettings, Budget, ComputerInfoReply } from "../types";
import { SettingsEdits } from "./settingsEdits";
import { SettingsView } from "./SettingsView";

vi.mock("../host", async () => (await import("../testing/fakeHost")).hostModule);

let stored: AppSettings;

const computerReply = (change: Partial<ComputerInfoReply> = {}): ComputerInfoReply => ({
  available: true,
  info: {
    session: "x11",
    backend: "xcb",
    screenshot: "full",
    input: "partial",
    takeover_guard: true,
    notes: [],
  },
  monitors: [
    { index: 0, name: "DP-1", rect: { x: 0, y: 0, w: 2560, h: 1440 }, scale_factor: 1.25, primary: true },
    { index: 1, name: "HDMI-1", rect: { x: 2560, y: -200, w: 1920, h: 1080 }, scale_factor: 1, primary: false },
  ],
  error: null,
  estop_hotkey: "Ctrl+Alt+Shift+X",
  estop_hotkey_error: null,
  ...change,
});

beforeEach(() => {
  fake.reset();
  stored = appSettings();
  fake.on("get_settings", () => stored);
  fake.on("key_status", () => ({
    openrouter: { present: true, last4: "abcd" },
    openai: { present: false, last4: null },
    anthropic: { present: false, last4: null },
    gemini: { present: false, last4: null },
    ollama: { present: false, last4: null },
  }));
  fake.on("computer_info", () => computerReply());
  fake.on("vault_status", () => null);
  fake.on("openrouter_key_info", () => null);
  fake.on("save_settings", () => null);
});

async function shown(info: AppInfo | null = appInfo(), edits = new SettingsEdits()) {
  const view = render(<SettingsView info={info} edits={edits} />);
  await act(async () => {});
  return view;
}

async function saved(): Promise<AppSettings> {
  await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Save settings" })));
  const calls = fake.callsOf("save_settings");
  return calls[calls.length - 1].settings as AppSettings;
}

const field = (label: string) => screen.getByLabelText<HTMLInputElement>(label);
const type = (element: HTMLElement, value: string) => act(() => void fireEvent.change(element, { target: { value } }));
const click = (element: HTMLElement) => act(async () => void fireEvent.click(element));
const messageLine = () => document.querySelector(".sticky .muted")?.textContent ?? null;
const openAiRow = () => [...document.querySelectorAll(".provider-row")].find((r) => r.textContent?.includes("OpenAI"))!;
// Where a field's message stands: in the field's table cell or provider slot, else right after the
// field's label.
const placeOf = (message: Element) => message.closest("td, .provider-slot") ?? message.previousElementSibling;
const budgetRow = (scope: string) => screen.getByRole("checkbox", { name: `${scope} enabled` }).closest("tr")!;
const chainModels = () => [...document.querySelectorAll(".chain-editor ol li code")].map((c) => c.textContent);

describe("SettingsView loading", () => {
  it("asks for the settings and the key statuses together and shows Loading… until the settings arrive", async () => {
    let answer: (settings: AppSettings) => void = () => {};
    fake.on("get_settings", () => new Promise((resolve) => (answer = resolve)));
    await shown();
    expect(document.querySelector(".page.settings")?.textContent).toBe("Loading…");
    expect(fake.calls.map((c) => c.command)).toEqual(["get_settings", "key_status"]);
    await act(async () => answer(stored));
    expect(screen.getByRole("button", { name: "Save settings" })).toBeTruthy();
    expect(fake.callsOf("computer_info")).toHaveLength(1);
    expect(fake.callsOf("vault_status")).toHaveLength(1);
  });

  it("says so when the settings cannot be read", async () => {
    fake.on("get_settings", () => Promise.reject("lock poisoned"));
    await shown();
    expect(document.querySelector(".page.settings")?.textContent).toBe("The settings could not be read: lock poisoned");
    expect(fake.callsOf("computer_info")).toHaveLength(0);
  });

  it("shows every provider without a key when the key statuses fail (a locked vault), and says why", async () => {
    fake.on("key_status", () => Promise.reject("secret backend unavailable: the key vault is locked"));
    await shown();
    expect(document.querySelector(".keys-error")?.textContent).toBe(
      "The key statuses could not be read: secret backend unavailable: the key vault is locked",
    );
    expect([...document.querySelectorAll(".key-state")].map((s) => s.textContent)).toEqual([
      "no key",
      "no key",
      "no key",
      "no key",
      "no key needed (optional bearer)",
    ]);
  });

  it("shows one row per provider in order, with the key statuses", async () => {
    await shown();
    expect([...document.querySelectorAll(".provider-row strong")].map((s) => s.textContent)).toEqual([
      "OpenRouter",
      "OpenAI",
      "Anthropic",
      "Gemini",
      "Ollama",
    ]);
    expect(document.querySelector(".key-state")?.textContent).toBe("key ••••abcd");
  });

  it("says so in every row while the vault is locked, and reads the statuses again once it is unlocked", async () => {
    fake.on("vault_status", () => "locked");
    fake.on("key_status", () =>
      Promise.reject("secret backend unavailable: the key vault is locked: enter its passphrase"),
    );
    fake.on("unlock_vault", () => "unlocked");
    await shown(appInfo({ secrets_backend: "passphrase-vault", vault_state: "locked" }));
    const states = () => [...document.querySelectorAll(".key-state")].map((s) => s.textContent);
    expect(new Set(states())).toEqual(new Set(["the key vault is locked: unlock it below"]));

    fake.on("key_status", () => ({
      openrouter: { present: false, last4: null },
      openai: { present: true, last4: "cdef" },
      anthropic: { present: false, last4: null },
      gemini: { present: false, last4: null },
      ollama: { present: false, last4: null },
    }));
    const vault = document.querySelector<HTMLElement>(".vault-panel")!;
    await type(secretField("Passphrase", vault)!, "correct horse");
    await click(within(vault).getByRole("button", { name: "Unlock" }));
    expect(fake.callsOf("key_status")).toHaveLength(2);
    expect(states()).toEqual(["no key", "key ••••cdef", "no key", "no key", "no key needed (optional bearer)"]);
  });

  it.each<[string, AppInfo | null, string, string | null]>([
    ["the desktop's key store", appInfo({ secrets_backend: "secret-service" }), "the desktop's key store", null],
    [
      "the passphrase vault",
      appInfo({ secrets_backend: "passphrase-vault", secrets_warning: "Keys are kept in the passphrase vault." }),
      "the passphrase vault",
      "Keys are kept in the passphrase vault.",
    ],
    ["no information yet", null, "the key store", null],
  ])("names the key store for %s in words", async (_name, info, backend, warning) => {
    await shown(info);
    const paragraph = screen.getByRole("heading", { name: "Providers and keys" }).nextElementSibling!;
    const text = `Keys are stored in ${backend} and never leave this device except to the provider you chose.`;
    expect(paragraph.textContent).toBe(warning ? `${text} ${warning}` : text);
    expect(paragraph.querySelector("strong.warning")?.textContent ?? null).toBe(warning);
  });

  it("shows the data folder, version and price table date, and nothing for missing ones", async () => {
    await shown();
    expect(screen.getByText(/^Data: /).textContent).toBe(
      "Data: /home/user/.local/share/com.ostrel.tolvaragent · v0.1.0 · price table 2026-11-30",
    );
  });
});

describe("SettingsView saving", () => {
  it("sends the whole record back, fields it does not show included, and says Saved.", async () => {
    stored.approvals.always_allow = [{ tool: "shell_exec", key: "git status" }];
    stored.approvals.hard_guard_enabled = false;
    stored.shell.default_cwd = "/srv";
    stored.budgets.push({ ...stored.budgets[1], scope: "provider_limit", provider: "openai" });
    await shown();
    expect(await saved()).toEqual(stored);
    expect(messageLine()).toBe("Saved.");
  });

  // A refusal is an error at the top and, where the text names a field of the page, next to it, in
  // the words of the form.
  it.each<[string, string, string, () => Element | null]>([
    [
      "a shortcut",
      "invalid shortcut `Ctrl+Nope`: unknown key `Nope`",
      "invalid shortcut `Ctrl+Nope`: unknown key `Nope`",
      () => field("Emergency-stop shortcut").closest("label"),
    ],
    [
      "a step limit",
      "max_steps must be at least 1",
      "Max steps must be at least 1",
      () => field("Max steps").closest("label"),
    ],
    [
      "the settle delay",
      "computer.settle_ms must be at most 2000",
      "Settle delay (ms) must be at most 2000",
      () => field("Settle delay (ms)").closest("label"),
    ],
    // The day budget is the fourth of the fixture's list.
    [
      "a budget by its place",
      "budgets[3].hard_usd must be an amount of 0 USD or more",
      "Hard stop ($) of the day budget must be an amount of 0 USD or more",
      () => field("day hard stop ($)").closest("td"),
    ],
    [
      "a base URL",
      "providers.openai.base_url: only https",
      "Base URL of OpenAI: only https",
      () => openAiRow().closest(".provider-slot"),
    ],
    ["nothing the page shows", "usage store: lock poisoned", "usage store: lock poisoned", () => null],
  ])("shows a refusal naming %s as an error, keeping the edits", async (_name, refusal, text, place) => {
    fake.on("save_settings", () => Promise.reject(refusal));
    await shown();
    await type(field("Emergency-stop shortcut"), "Ctrl+Nope");
    await saved();
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(screen.getByRole("alert").className).toBe("error-text");
    const errors = [...document.querySelectorAll(".field-error")];
    expect(errors.map((e) => e.textContent)).toEqual(place() ? [text] : []);
    if (place()) expect(placeOf(errors[0])).toBe(place());
    expect(field("Emergency-stop shortcut").value).toBe("Ctrl+Nope");
    expect(screen.getByText("Unsaved changes")).toBeTruthy();
  });

  it("says Saved. only until the next edit, never beside Unsaved changes", async () => {
    await shown();
    await type(field("Max steps"), "12");
    await saved();
    expect(messageLine()).toBe("Saved.");
    expect(screen.queryByText("Unsaved changes")).toBeNull();
    await type(field("Max steps"), "13");
    expect(screen.getByText("Unsaved changes")).toBeTruthy();
    expect(messageLine()).toBeNull();
  });

  it.each<[string, string]>([
    ["Max steps", "Max steps: enter a number"],
    ["Max output tokens", "Max output tokens: enter a number"],
    ["day hard stop ($)", "Hard stop ($) of the day budget: enter a number"],
    ["Output cap (KB)", "Output cap (KB): enter a number"],
  ])("%s left empty is an error naming the field, and nothing is saved", async (label, text) => {
    await shown();
    await type(field(label), "");
    act(() => void fireEvent.blur(field(label)));
    expect(field(label).value).toBe("");
    expect([...document.querySelectorAll(".field-error")].map((e) => e.textContent)).toEqual([text]);
    await click(screen.getByRole("button", { name: "Save settings" }));
    expect(fake.callsOf("save_settings")).toEqual([]);
    expect(screen.getByRole("alert").textContent).toBe(text);
    // A number typed again is stored, 0 included; the error goes.
    await type(field(label), "0");
    expect(document.querySelector(".field-error")).toBeNull();
    await saved();
    expect(fake.callsOf("save_settings")).toHaveLength(1);
  });

  // The core refuses a save at its first budget below 0 and names that one alone: each such field is
  // marked by the page until it is put right, whichever the core would have named.
  it("marks each budget field below 0 until it is put right, and saves none of them", async () => {
    fake.on("save_settings", (args) => {
      const budgets = (args.settings as AppSettings).budgets;
      const bad = budgets.findIndex((budget) => budget.hard_usd < 0);
      return bad < 0 ? null : Promise.reject(`budgets[${bad}].hard_usd must be an amount of 0 USD or more`);
    });
    await shown();
    await type(field("month hard stop ($)"), "-5");
    await type(field("day hard stop ($)"), "-7");
    await click(screen.getByRole("button", { name: "Save settings" }));
    const marks = () => [...document.querySelectorAll(".field-error")].map((e) => [placeOf(e), e.textContent]);
    const mark = (scope: string) => [
      field(`${scope} hard stop ($)`).closest("td"),
      `Hard stop ($) of the ${scope} budget must be an amount of 0 USD or more`,
    ];
    expect(marks()).toEqual([mark("day"), mark("month")]);
    await type(field("month hard stop ($)"), "5");
    expect(marks()).toEqual([mark("day")]);
    await click(screen.getByRole("button", { name: "Save settings" }));
    expect(
      fake
        .callsOf("save_settings")
        .every((sent) => (sent.settings as AppSettings).budgets.every((b) => b.hard_usd >= 0)),
    ).toBe(true);
    expect(screen.getByRole("alert").textContent).toBe(mark("day")[1]);
    await type(field("day hard stop ($)"), "7");
    expect(marks()).toEqual([]);
    await click(screen.getByRole("button", { name: "Save settings" }));
    expect(messageLine()).toBe("Saved.");
  });

  it("an empty field is set back with the other edits when they are discarded", async () => {
    await shown();
    await type(field("Max tokens".replace("tokens", "output tokens")), "9000");
    await type(field("Max steps"), "");
    await click(screen.getByRole("button", { name: "Discard changes" }));
    expect([field("Max steps").value, field("Max output tokens").value]).toEqual(["50", "4096"]);
    expect(document.querySelector(".field-error")).toBeNull();
    await saved();
    expect(fake.callsOf("save_settings")).toHaveLength(1);
  });

  // Each field a refusal can name, the value typed into it and the core's refusal of the sent record.
  // An edited budget row goes to the end of the list, and the core names it by its place there.
  const lastBudget = (sent: AppSettings) => `budgets[${sent.budgets.length - 1}]`;
  const refusedFields: [string, () => HTMLInputElement, string, (sent: AppSettings) => string][] = [
    [
      "the shortcut",
      () => field("Emergency-stop shortcut"),
      "Ctrl+Nope",
      () => "invalid shortcut `Ctrl+Nope`: unknown key",
    ],
    ["the step limit", () => field("Max steps"), "0", () => "max_steps must be at least 1"],
    ["the output tokens", () => field("Max output tokens"), "7", () => "max_tokens must be at least 256"],
    ["the settle delay", () => field("Settle delay (ms)"), "5000", () => "computer.settle_ms must be at most 2000"],
    [
      "a budget's hard stop",
      () => field("day hard stop ($)"),
      "5000",
      (s) => `${lastBudget(s)}.hard_usd must be at most 1000`,
    ],
    ["a budget's soft share", () => field("day soft (%)"), "0", (s) => `${lastBudget(s)}.soft_pct must be at least 1`],
    [
      "a base URL",
      () => within(openAiRow() as HTMLElement).getByPlaceholderText<HTMLInputElement>("Base URL (default)"),
      "ftp://x",
      () => "providers.openai.base_url: only https",
    ],
  ];

  it.each(refusedFields)(
    "discarding the refused edit of %s takes its refusal away",
    async (_n, input, typed, refusal) => {
      fake.on("save_settings", (args) => Promise.reject(refusal(args.settings as AppSettings)));
      await shown();
      const before = input().value;
      await type(input(), typed);
      await saved();
      expect(document.querySelectorAll(".field-error")).toHaveLength(1);
      await click(screen.getByRole("button", { name: "Discard changes" }));
      expect(input().value).toBe(before);
      expect(document.querySelector(".field-error")).toBeNull();
      expect(screen.queryByRole("alert")).toBeNull();
    },
  );

  it.each(refusedFields)(
    "%s edited away from the refused value loses the refusal beside it and beside Save settings",
    async (_n, input, typed, refusal) => {
      fake.on("save_settings", (args) => Promise.reject(refusal(args.settings as AppSettings)));
      await shown();
      const before = input().value;
      await type(input(), typed);
      await saved();
      await type(input(), before);
      expect(document.querySelector(".field-error")).toBeNull();
      expect(screen.queryByRole("alert")).toBeNull();
      // Typed again, the refused value is refused again.
      await type(input(), typed);
      expect(document.querySelectorAll(".field-error")).toHaveLength(1);
      expect(screen.getAllByRole("alert")).toHaveLength(1);
    },
  );

  it("keeps the refusal of a shortcut that was stored but could not be registered past a discard", async () => {
    fake.on("save_settings", (args) => {
      stored = args.settings as AppSettings;
      return Promise.reject("could not register Ctrl+Alt+K: another program holds it");
    });
    await shown();
    await type(field("Emergency-stop shortcut"), "Ctrl+Alt+K");
    await saved();
    await type(field("Max steps"), "12");
    await click(screen.getByRole("button", { name: "Discard changes" }));
    expect(field("Emergency-stop shortcut").value).toBe("Ctrl+Alt+K");
    expect(screen.getByRole("alert").textContent).toBe("could not register Ctrl+Alt+K: another program holds it");
    expect([...document.querySelectorAll(".field-error")].map((e) => e.textContent)).toEqual([
      "could not register Ctrl+Alt+K: another program holds it",
    ]);
  });

  // The core stores the settings and then fails to register the new shortcut: the page says both.
  it("says that settings were saved when only the new shortcut could not be registered", async () => {
    const refusal = "could not register Ctrl+Alt+F9: global shortcuts are unavailable in headless mode";
    fake.on("save_settings", (args) => {
      stored = args.settings as AppSettings;
      return Promise.reject(refusal);
    });
    vi.spyOn(window, "confirm").mockReturnValue(true);
    await shown();
    await click(screen.getByRole("radio", { name: "Bypass all" }));
    await type(field("Emergency-stop shortcut"), "Ctrl+Alt+F9");
    await saved();
    expect(messageLine()).toBe("Settings saved.");
    expect(screen.getByRole("alert").textContent).toBe(refusal);
    expect(screen.queryByText("Unsaved changes")).toBeNull();
    // Edited again, the page no longer says it is saved; the shortcut's failure stays.
    await type(field("Max steps"), "12");
    expect(messageLine()).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe(refusal);
  });

  it("does not say that settings were saved when the core kept the old ones", async () => {
    fake.on("save_settings", () => Promise.reject("invalid shortcut `Ctrl+Nope`: unknown key `Nope`"));
    await shown();
    await type(field("Emergency-stop shortcut"), "Ctrl+Nope");
    await saved();
    expect(messageLine()).toBeNull();
    expect(screen.getByText("Unsaved changes")).toBeTruthy();
  });

  it("a save that goes through takes the refusal away", async () => {
    let refuse = true;
    fake.on("save_settings", () => (refuse ? Promise.reject("max_steps must be at least 1") : null));
    await shown();
    await saved();
    refuse = false;
    await saved();
    expect(messageLine()).toBe("Saved.");
    expect(document.querySelector(".field-error")).toBeNull();
  });

  it.each<[string, () => unknown, string, boolean]>([
    ["a count", () => 342, "Loaded 342 OpenRouter models and prices.", false],
    [
      "a failure",
      () => Promise.reject("OpenRouter is disabled or has no key"),
      "OpenRouter is disabled or has no key",
      true,
    ],
  ])("refreshing the OpenRouter catalogue shows %s in the message line", async (_name, reply, text, error) => {
    fake.on("refresh_openrouter_models", reply);
    await shown();
    await click(screen.getByRole("button", { name: "Refresh OpenRouter models & prices" }));
    expect(error ? screen.getByRole("alert").textContent : messageLine()).toBe(text);
  });
});

describe("SettingsView approvals", () => {
  it.each<[string, boolean, AppSettings["approvals"]["global"]]>([
    ["cancelled", false, "auto_safe"],
    ["confirmed", true, "bypass_all"],
  ])("bypass all, %s, sets the mode only on confirmation", async (_name, confirmed, mode) => {
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(confirmed);
    await shown();
    await click(screen.getByRole("radio", { name: "Bypass all" }));
    expect(confirm).toHaveBeenCalledWith(
      "Bypass all approvals? The agent will act without asking (the hard guard still asks). Bypass resets when the app restarts.",
    );
    expect(screen.getByRole<HTMLInputElement>("radio", { name: "Bypass all" }).checked).toBe(confirmed);
    expect(screen.getByRole<HTMLInputElement>("radio", { name: "Auto-approve safe (default)" }).checked).toBe(
      !confirmed,
    );
    expect(fake.callsOf("save_settings")).toEqual([]);
    expect((await saved()).approvals.global).toBe(mode);
  });

  it("sets the other modes without asking", async () => {
    const confirm = vi.spyOn(window, "confirm");
    await shown();
    await click(screen.getByRole("radio", { name: "Ask every time" }));
    expect(confirm).not.toHaveBeenCalled();
    expect((await saved()).approvals.global).toBe("ask_always");
  });

  it("lists the tools in order and writes every choice, inherit included, never removing a key", async () => {
    stored.approvals.per_tool = { shell_exec: "deny" };
    await shown();
    const tools = [...document.querySelectorAll(".rules tbody code")].map((c) => c.textContent);
    expect(tools).toEqual([
      "fs_read",
      "fs_list",
      "fs_search",
      "fs_write",
      "fs_edit",
      "web_fetch",
      "shell_exec",
      "computer",
    ]);
    const fsRead = screen.getByRole<HTMLSelectElement>("combobox", { name: "fs_read" });
    expect(fsRead.value).toBe("inherit");
    expect([...fsRead.options].map((o) => o.textContent)).toEqual(["inherit (global)", "ask", "auto-approve", "deny"]);
    await act(() => void fireEvent.change(fsRead, { target: { value: "inherit" } }));
    await act(
      () => void fireEvent.change(screen.getByRole("combobox", { name: "computer" }), { target: { value: "auto" } }),
    );
    expect((await saved()).approvals.per_tool).toEqual({ shell_exec: "deny", fs_read: "inherit", computer: "auto" });
  });

  it("turns the domain text into a trimmed list without empty pieces, shown joined once the field is left", async () => {
    await shown();
    const domains = field("Allowlisted domains for web_fetch (comma separated)");
    await type(domains, "  docs.example.com , ,  api.example.org,");
    expect(domains.value).toBe("  docs.example.com , ,  api.example.org,");
    await act(() => void fireEvent.blur(domains));
    expect(domains.value).toBe("docs.example.com, api.example.org");
    expect((await saved()).approvals.allowlisted_domains).toEqual(["docs.example.com", "api.example.org"]);
  });
});

describe("SettingsView numbers and lists", () => {
  it.each<[string, string, (s: AppSettings) => unknown, unknown]>([
    ["Settle delay (ms)", "50", (s) => s.computer.settle_ms, 300],
    ["Settle delay (ms)", "5000", (s) => s.computer.settle_ms, 2000],
    ["Settle delay (ms)", "900", (s) => s.computer.settle_ms, 900],
    ["Output cap (KB)", "100", (s) => s.shell.output_cap_bytes, 102400],
    ["Max steps", "0", (s) => s.max_steps, 0],
    ["Max steps", "500", (s) => s.max_steps, 500],
    ["Screenshot long edge (px)", "1000", (s) => s.computer.max_long_edge, 1000],
    ["Default timeout (s)", "900", (s) => s.shell.default_timeout_s, 900],
  ])("%s typed as %j is stored as %j", async (label, text, read, value) => {
    await shown();
    await type(field(label), text);
    expect(read(await saved())).toBe(value);
  });

  it.each<[number, string]>([
    [65536, "64"],
    [1000, "1"],
    [1536, "2"],
  ])("an output cap of %i bytes shows %s", async (bytes, shownKb) => {
    stored.shell.output_cap_bytes = bytes;
    await shown();
    expect(field("Output cap (KB)").value).toBe(shownKb);
  });

  it("bounds the timeout field's arrows by the current maximum", async () => {
    stored.shell.max_timeout_s = 120;
    await shown();
    expect(field("Default timeout (s)").max).toBe("120");
  });

  it.each<[string, string[]]>([
    ["/home/a\n   \n\n  /srv/b  \r\n", ["/home/a", "/srv/b"]],
    ["", []],
  ])("workspace roots %j become %j", async (text, roots) => {
    await shown();
    await type(field("Workspace roots (one per line)"), text);
    expect((await saved()).workspace_roots).toEqual(roots);
  });

  it("splits the sensitive windows at commas", async () => {
    await shown();
    const windows = field("Sensitive windows: control actions always ask (comma separated)");
    expect(windows.value).toBe(stored.computer.sensitive_windows.join(", "));
    await type(windows, "keepass,  bank ,");
    expect((await saved()).computer.sensitive_windows).toEqual(["keepass", "bank"]);
  });

  it("writes the four computer boxes and the shell box", async () => {
    await shown();
    for (const label of [
      "Enable the computer tool",
      "Step mode (screenshot after each action)",
      "Confirm each action",
      "Pause when I move the mouse",
      "Enable shell_exec",
    ])
      await click(field(label));
    const next = await saved();
    expect([
      next.computer.enabled,
      next.computer.step_mode,
      next.computer.confirm_each_action,
      next.computer.takeover_guard,
      next.shell.enabled,
    ]).toEqual([false, false, true, false, false]);
    expect({ ...next, computer: stored.computer, shell: stored.shell }).toEqual(stored);
  });
});

describe("SettingsView computer information", () => {
  it("describes the desktop, its notes and monitors, and offers each monitor", async () => {
    fake.on("computer_info", () =>
      computerReply({ info: { ...computerReply().info!, notes: ["No compositor: the HUD is masked."] } }),
    );
    stored.computer.monitor = 1;
    await shown();
    expect(document.querySelector(".computer-info")?.textContent).toBe(
      "Session x11 · backend xcb · screenshots full · input partial (see notes) · takeover guard available",
    );
    expect(screen.getByText("No compositor: the HUD is masked.")).toBeTruthy();
    expect(document.querySelector(".monitors")?.textContent).toBe(
      "Monitors: #0 DP-1 2560×1440 @0,0 ×1.25 (primary) · #1 HDMI-1 1920×1080 @2560,-200 ×1",
    );
    const monitor = screen.getByLabelText<HTMLSelectElement>("Monitor");
    expect([...monitor.options].map((o) => [o.value, o.textContent])).toEqual([
      ["0", "#0 DP-1"],
      ["1", "#1 HDMI-1"],
    ]);
    expect(monitor.value).toBe("1");
    await act(() => void fireEvent.change(monitor, { target: { value: "0" } }));
    expect((await saved()).computer.monitor).toBe(0);
    expect(screen.getByText(/^Registered: /).textContent).toBe(
      "Registered: Ctrl+Alt+Shift+X. The tray menu and the HUD also stop everything.",
    );
  });

  it("without monitors offers only index 0 named primary and shows the listing failure", async () => {
    fake.on("computer_info", () =>
      computerReply({ monitors: [], error: "cannot list monitors: randr failed", estop_hotkey: null }),
    );
    await shown();
    const monitor = screen.getByLabelText<HTMLSelectElement>("Monitor");
    expect([...monitor.options].map((o) => [o.value, o.textContent])).toEqual([["0", "#0 primary"]]);
    expect(document.querySelector(".monitors")).toBeNull();
    expect(document.querySelector(".warning")?.textContent).toBe("cannot list monitors: randr failed");
  });

  it("a failed computer_info shows its text and the not-registered note", async () => {
    fake.on("computer_info", () => Promise.reject("desktop job failed: cancelled"));
    await shown();
    expect(document.querySelector(".computer-info")).toBeNull();
    expect(document.querySelector(".warning")?.textContent).toBe("desktop job failed: cancelled");
    expect(
      screen.getByText(
        "The global shortcut is not registered. Use the E-STOP button, or press Ctrl+C in the terminal where Tolvar Agent runs (it stops everything and quits).",
      ),
    ).toBeTruthy();
  });

  // Why the program holds no shortcut where it runs, and the ways to stop there: the tray menu and the
  // HUD in its own windows, the terminal it runs in for a page in a browser.
  it.each<[string, string, boolean, string]>([
    [
      "headless",
      "global shortcuts are unavailable in headless mode",
      false,
      "The global shortcut is not registered: global shortcuts are unavailable in headless mode. Use the E-STOP button, or press Ctrl+C in the terminal where Tolvar Agent runs (it stops everything and quits).",
    ],
    [
      "on a display without a key grab",
      "global shortcuts are unavailable on this display: no X11 display",
      true,
      "The global shortcut is not registered: global shortcuts are unavailable on this display: no X11 display. Use the tray menu, the HUD or the E-STOP button.",
    ],
    [
      "with the keys held by another program",
      "another program holds these keys",
      true,
      "The global shortcut is not registered: another program holds these keys. Use the tray menu, the HUD or the E-STOP button.",
    ],
  ])("without a shortcut %s, says why", async (_name, why, desktop, note) => {
    fake.desktop = desktop;
    fake.on("computer_info", () => computerReply({ estop_hotkey: null, estop_hotkey_error: why }));
    await shown();
    expect(screen.getByText(/^The global shortcut is not registered/).textContent).toBe(note);
  });
});

describe("SettingsView unsaved edits", () => {
  // The shell keeps the edits while the page is gone (another tab is open).
  async function editedThenRemounted() {
    const edits = new SettingsEdits();
    const first = await shown(appInfo(), edits);
    await type(field("Max steps"), "12");
    await click(within(openAiRow() as HTMLElement).getAllByRole("checkbox")[0]);
    first.unmount();
    await shown(appInfo(), edits);
    return edits;
  }
  const providerNotes = () =>
    [...document.querySelectorAll(".provider-note")].map((note) => [
      note.closest(".provider-slot")?.querySelector("strong")?.textContent,
      note.textContent,
    ]);

  it("keeps them across visits and says they are not saved, also to the connection test", async () => {
    await editedThenRemounted();
    expect(field("Max steps").value).toBe("12");
    expect(within(openAiRow() as HTMLElement).getAllByRole<HTMLInputElement>("checkbox")[0].checked).toBe(true);
    expect(screen.getByText("Unsaved changes")).toBeTruthy();
    expect(providerNotes()).toEqual([
      ["OpenAI", 'Unsaved changes: "Test connection" tests the saved settings until you save.'],
    ]);
  });

  it.each<[string, () => Promise<void>, string]>([
    ["discarded", () => click(screen.getByRole("button", { name: "Discard changes" })), "50"],
    ["saved", () => saved().then(() => undefined), "12"],
  ])("are gone once %s", async (_name, act_, steps) => {
    fake.on("save_settings", (args) => {
      stored = args.settings as AppSettings;
      return null;
    });
    const edits = await editedThenRemounted();
    await act_();
    expect(field("Max steps").value).toBe(steps);
    expect(screen.queryByText("Unsaved changes")).toBeNull();
    expect(providerNotes()).toEqual([]);
    expect(edits.snapshot().edited).toBeNull();
  });

  it("are none once a field is set back to what is stored", async () => {
    await shown();
    await type(field("Max steps"), "12");
    expect(screen.getByText("Unsaved changes")).toBeTruthy();
    await type(field("Max steps"), "50");
    expect(screen.queryByText("Unsaved changes")).toBeNull();
  });
});

describe("SettingsView budgets", () => {
  it.each(["message", "run", "session", "day", "month"])("names every field of the %s row", async (scope) => {
    await shown();
    const row = budgetRow(scope);
    expect(within(row).getByRole("spinbutton", { name: `${scope} hard stop ($)` })).toBeTruthy();
    expect(within(row).getByRole("spinbutton", { name: `${scope} soft (%)` })).toBeTruthy();
    expect(within(row).getByRole("combobox", { name: `${scope} at soft` })).toBeTruthy();
  });

  const rowValues = (scope: string) => {
    const row = budgetRow(scope);
    const inputs = within(row).getAllByRole<HTMLInputElement>("spinbutton");
    return [
      within(row).getByRole<HTMLInputElement>("checkbox").checked,
      inputs[0].value,
      inputs[1].value,
      within(row).getByRole<HTMLSelectElement>("combobox").selectedOptions[0].textContent,
    ];
  };

  it("shows a new session budget until its row is edited, then appends it", async () => {
    stored.budgets = stored.budgets.filter((b) => b.scope !== "session");
    const before = [...stored.budgets];
    await shown();
    expect([...document.querySelectorAll(".budgets tbody td:first-child")].map((td) => td.textContent)).toEqual([
      "message",
      "run",
      "session",
      "day",
      "month",
    ]);
    expect(rowValues("session")).toEqual([false, "1", "80", "warn + downgrade"]);
    expect((await saved()).budgets).toEqual(before);
    await click(field("session enabled"));
    expect((await saved()).budgets).toEqual([
      ...before,
      {
        scope: "session",
        provider: null,
        hard_usd: 1,
        soft_pct: 80,
        action_on_soft: "warn_and_downgrade",
        enabled: true,
      },
    ]);
  });

  it("edits only the any-provider budget of a scope, which moves to the end; provider budgets keep their places", async () => {
    const withProvider: Budget = {
      scope: "run",
      provider: "openai",
      hard_usd: 0.3,
      soft_pct: 50,
      action_on_soft: "warn",
      enabled: true,
    };
    stored.budgets = [withProvider, ...stored.budgets];
    await shown();
    expect(rowValues("run")).toEqual([true, "2", "80", "warn + downgrade"]);
    const row = budgetRow("run");
    await type(within(row).getAllByRole("spinbutton")[0], "3.5");
    await act(() => void fireEvent.change(within(row).getByRole("combobox"), { target: { value: "warn" } }));
    const budgets = (await saved()).budgets;
    expect(budgets[0]).toEqual(withProvider);
    expect(budgets.map((b) => b.scope)).toEqual(["run", "message", "session", "day", "month", "run"]);
    expect(budgets[5]).toEqual({ ...stored.budgets[2], hard_usd: 3.5, action_on_soft: "warn" });
  });
});

describe("SettingsView fallback chain", () => {
  const addButton = () => screen.getByRole<HTMLButtonElement>("button", { name: "Add" });
  const modelField = () => screen.getByPlaceholderText<HTMLInputElement>("model id, e.g. qwen/qwen3.7-flash");

  it("adds a trimmed model and refuses blank text and pairs already in the chain", async () => {
    await shown();
    expect(addButton().disabled).toBe(true);
    await type(modelField(), "   ");
    expect(addButton().disabled).toBe(true);
    await type(modelField(), " openai/gpt-5.4-mini ");
    expect(addButton().disabled).toBe(true);
    await act(
      () => void fireEvent.change(screen.getByRole("combobox", { name: "Provider" }), { target: { value: "openai" } }),
    );
    expect(addButton().disabled).toBe(false);
    await click(addButton());
    expect(modelField().value).toBe("");
    expect(screen.getByRole<HTMLSelectElement>("combobox", { name: "Provider" }).value).toBe("openai");
    expect((await saved()).fallback.chain.at(-1)).toEqual({ provider: "openai", model: "openai/gpt-5.4-mini" });
    expect(document.querySelector(".chain-editor li:last-child .provider-chip")?.textContent).toBe("OpenAI");
  });

  it("moves entries, disables the ends, and sends an emptied chain", async () => {
    stored.fallback.chain = stored.fallback.chain.slice(0, 3);
    const [a, b, c] = stored.fallback.chain.map((e) => e.model);
    await shown();
    const ups = screen.getAllByRole<HTMLButtonElement>("button", { name: "Move up" });
    const downs = screen.getAllByRole<HTMLButtonElement>("button", { name: "Move down" });
    expect(ups.map((u) => u.disabled)).toEqual([true, false, false]);
    expect(downs.map((d) => d.disabled)).toEqual([false, false, true]);
    await click(downs[0]);
    expect(chainModels()).toEqual([b, a, c]);
    await click(screen.getAllByRole("button", { name: "Move up" })[2]);
    expect(chainModels()).toEqual([b, c, a]);
    for (let i = 0; i < 3; i++) await click(screen.getAllByRole("button", { name: "Remove" })[0]);
    expect(chainModels()).toEqual([]);
    expect((await saved()).fallback.chain).toEqual([]);
  });

  it("writes each switch into its field", async () => {
    await shown();
    const labels = [...document.querySelectorAll(".toggles label")].map((l) => l.textContent!.trim());
    expect(labels).toEqual([
      "Step down to cheaper models near the soft budget",
      "Fall back on errors (rate limit, outage, …)",
      "OpenRouter same-request failover (models array)",
      "OpenRouter: cheapest provider first",
      "OpenRouter: deny data-collecting providers",
      "Try the next model after a moderation refusal",
    ]);
    for (const label of labels) await click(field(label));
    const { chain, ...switches } = (await saved()).fallback;
    expect(chain).toEqual(stored.fallback.chain);
    expect(switches).toEqual({
      downgrade_on_soft: false,
      fallback_on_error: false,
      openrouter_server_fallback: false,
      openrouter_cheapest: true,
      deny_data_collection: true,
      next_on_moderation: false,
    });
  });
});
