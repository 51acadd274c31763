import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../testing/fakeHost";
import { secretField } from "../testing/secretFields";
import type { OpenRouterKeyInfo, VaultState } from "../types";
import { keyLimitLine, VaultPanel } from "./VaultPanel";

vi.mock("../host", async () => (await import("../testing/fakeHost")).hostModule);

beforeEach(() => {
  fake.reset();
  fake.on("vault_status", () => null);
  fake.on("openrouter_key_info", () => null);
});

async function shown(props: Parameters<typeof VaultPanel>[0] = {}) {
  render(<VaultPanel {...props} />);
  await act(async () => {});
}

const keyInfo = (change: Partial<OpenRouterKeyInfo>): OpenRouterKeyInfo => ({
  label: null,
  limit: null,
  limit_remaining: null,
  limit_reset: null,
  usage: null,
  usage_daily: null,
  usage_weekly: null,
  usage_monthly: null,
  is_free_tier: null,
  ...change,
});

const passphrase = () => secretField("Passphrase");
const repeated = () => secretField("Type it again");
const button = (name: string) => screen.queryByRole<HTMLButtonElement>("button", { name });
const message = () => document.querySelector(".vault-panel .message")?.textContent ?? null;
const limit = () => document.querySelector(".vault-panel .key-limit")?.textContent ?? null;
const typePass = (text: string) => act(() => void fireEvent.change(passphrase()!, { target: { value: text } }));
const typeRepeat = (text: string) => act(() => void fireEvent.change(repeated()!, { target: { value: text } }));

describe("keyLimitLine", () => {
  it.each<[string, Partial<OpenRouterKeyInfo>, string]>([
    ["no limit", { usage: 0.5 }, "used $0.500 · no limit set"],
    ["usage absent", {}, "used $0 · no limit set"],
    ["limit without remaining or reset", { usage: 1, limit: 10 }, "used $1.00 of $10.00 (remaining $0)"],
    [
      "label, reset and free tier",
      { label: "laptop", usage: 0.004, limit: 5, limit_remaining: 4.996, limit_reset: "monthly", is_free_tier: true },
      "laptop · used $0.0040 of $5.00 (remaining $5.00, resets monthly) · free tier",
    ],
    ["free tier false", { usage: 2, is_free_tier: false }, "used $2.00 · no limit set"],
  ])("%s", (_name, change, line) => {
    expect(keyLimitLine(keyInfo(change))).toBe(line);
  });
});

describe("VaultPanel", () => {
  it("with the OS key store shows no vault block and asks for the cached key information only", async () => {
    await shown();
    expect(screen.queryByRole("heading", { name: "Encrypted key file" })).toBeNull();
    expect(passphrase()).toBeNull();
    expect(screen.getByText("Not checked yet.")).toBeTruthy();
    expect(fake.callsOf("openrouter_key_info")).toEqual([{ refresh: false }]);
  });

  it("treats a failing vault status as no vault and says that it and the key limit could not be read", async () => {
    fake.on("vault_status", () => Promise.reject("lock poisoned"));
    fake.on("openrouter_key_info", () => Promise.reject("boom"));
    await shown();
    expect(screen.queryByRole("heading", { name: "Encrypted key file" })).toBeNull();
    expect(message()).toBe("The key vault's state could not be read: lock poisoned");
    expect(screen.getByText("The OpenRouter key limit could not be read: boom")).toBeTruthy();
    expect(screen.queryByText("Not checked yet.")).toBeNull();
  });

  it.each<[VaultState, string, string | null]>([
    ["new", "Choose a passphrase to create it.", "Create"],
    ["locked", "Enter your passphrase to unlock it.", "Unlock"],
    ["unlocked", "Unlocked for this session.", null],
  ])("a %s vault says %s", async (state, hint, action) => {
    fake.on("vault_status", () => state);
    await shown();
    expect(screen.getByRole("heading", { level: 3, name: "Encrypted key file" })).toBeTruthy();
    expect(document.querySelector(".vault-panel p")?.textContent).toBe(
      `No OS keychain was found, so keys are kept in a passphrase-encrypted file. ${hint}`,
    );
    expect(passphrase() !== null).toBe(action !== null);
    if (action) expect(button(action)!.disabled).toBe(true);
  });

  it.each<[string, string, boolean]>([
    ["7 characters", "1234567", true],
    ["8 characters", "12345678", false],
    ["four characters outside the basic plane (8 code units)", "😀😀😀😀", false],
  ])("the unlock button with %s is disabled: %s", async (_name, text, disabled) => {
    fake.on("vault_status", () => "locked");
    await shown();
    await typePass(text);
    expect(button("Unlock")!.disabled).toBe(disabled);
  });

  it("asks for a new vault's passphrase twice and creates it only when both agree", async () => {
    fake.on("vault_status", () => "new");
    await shown();
    expect(repeated()).not.toBeNull();
    await typePass("correct horse");
    expect(button("Create")!.disabled).toBe(true);
    await typeRepeat("correct hors");
    expect(button("Create")!.disabled).toBe(true);
    expect(screen.getByText("The two passphrases differ.")).toBeTruthy();
    await typeRepeat("correct horse");
    expect(button("Create")!.disabled).toBe(false);
    expect(screen.queryByText("The two passphrases differ.")).toBeNull();
    // Eight characters are the least, in the repeat too.
    await typePass("short");
    await typeRepeat("short");
    expect(button("Create")!.disabled).toBe(true);
  });

  it("unlocks an existing vault with one field", async () => {
    fake.on("vault_status", () => "locked");
    await shown();
    expect(passphrase()).not.toBeNull();
    expect(repeated()).toBeNull();
  });

  it("creates: the fields and button go, the message clears and the page is told", async () => {
    fake.on("vault_status", () => "new");
    let answer: (state: VaultState) => void = () => {};
    fake.on("unlock_vault", () => new Promise((resolve) => (answer = resolve)));
    const states: (VaultState | null)[] = [];
    let unlocked = 0;
    await shown({ onVaultState: (state) => states.push(state), onUnlocked: () => (unlocked += 1) });
    expect(states).toEqual(["new"]);
    await typePass("correct horse");
    await typeRepeat("correct horse");
    await act(async () => void fireEvent.click(button("Create")!));
    expect(message()).toBe("Unlocking…");
    expect(fake.callsOf("unlock_vault")).toEqual([{ passphrase: "correct horse" }]);
    expect(unlocked).toBe(0);
    await act(async () => answer("unlocked"));
    expect(passphrase()).toBeNull();
    expect(repeated()).toBeNull();
    expect(message()).toBeNull();
    expect(document.querySelector(".vault-panel p")?.textContent).toContain("Unlocked for this session.");
    expect(states).toEqual(["new", "unlocked"]);
    expect(unlocked).toBe(1);
  });

  it("tells the page there is no vault when none is in use or the status fails", async () => {
    const states: (VaultState | null)[] = [];
    fake.on("vault_status", () => Promise.reject("lock poisoned"));
    await shown({ onVaultState: (state) => states.push(state) });
    expect(states).toEqual([null]);
  });

  it("takes no second press of Unlock while an unlock is under way", async () => {
    fake.on("vault_status", () => "locked");
    const wrong = "secret backend error: wrong passphrase (or the vault file was modified)";
    let refuse: (reason: string) => void = () => {};
    fake.on("unlock_vault", () => new Promise((_resolve, reject) => (refuse = reject)));
    await shown();
    await typePass("not the one");
    await act(async () => void fireEvent.click(button("Unlock")!));
    expect(button("Unlock")!.disabled).toBe(true);
    await act(async () => void fireEvent.click(button("Unlock")!));
    expect(fake.callsOf("unlock_vault")).toEqual([{ passphrase: "not the one" }]);
    await act(async () => refuse(wrong));
    expect(message()).toBe(wrong);
    expect(button("Unlock")!.disabled).toBe(false);
  });

  it("keeps the passphrase and shows the core's text when unlocking fails", async () => {
    fake.on("vault_status", () => "locked");
    const wrong = "secret backend error: wrong passphrase (or the vault file was modified)";
    fake.on("unlock_vault", () => Promise.reject(wrong));
    let unlocked = 0;
    await shown({ onUnlocked: () => (unlocked += 1) });
    await typePass("not the one");
    await act(async () => void fireEvent.click(button("Unlock")!));
    expect(message()).toBe(wrong);
    expect(passphrase()!.value).toBe("not the one");
    expect(unlocked).toBe(0);
  });

  it("shows the cached information, and Check now replaces it, a null reply bringing back Not checked yet", async () => {
    fake.on("openrouter_key_info", () => keyInfo({ usage: 0.5 }));
    await shown();
    expect(limit()).toBe("used $0.500 · no limit set");
    fake.on("openrouter_key_info", () => keyInfo({ usage: 1, limit: 10 }));
    await act(async () => void fireEvent.click(button("Check now")!));
    expect(limit()).toBe("used $1.00 of $10.00 (remaining $0)");
    fake.on("openrouter_key_info", () => null);
    await act(async () => void fireEvent.click(button("Check now")!));
    expect(limit()).toBeNull();
    expect(screen.getByText("Not checked yet.")).toBeTruthy();
    expect(fake.callsOf("openrouter_key_info")).toEqual([{ refresh: false }, { refresh: true }, { refresh: true }]);
  });

  it("shows that a check is under way and takes no second press until it has answered", async () => {
    await shown();
    let answer: (info: OpenRouterKeyInfo | null) => void = () => {};
    fake.on("openrouter_key_info", () => new Promise((resolve) => (answer = resolve)));
    await act(async () => void fireEvent.click(button("Check now")!));
    expect(button("Check now")).toBeNull();
    expect(button("Checking…")!.disabled).toBe(true);
    await act(async () => void fireEvent.click(button("Checking…")!));
    expect(fake.callsOf("openrouter_key_info")).toEqual([{ refresh: false }, { refresh: true }]);
    await act(async () => answer(keyInfo({ usage: 1 })));
    expect(button("Check now")!.disabled).toBe(false);
    expect(limit()).toBe("used $1.00 · no limit set");
  });

  it("shows a failed Check now in the message line, also without a vault", async () => {
    await shown();
    fake.on("openrouter_key_info", () => Promise.reject("network: connection refused"));
    await act(async () => void fireEvent.click(button("Check now")!));
    expect(message()).toBe("network: connection refused");
  });
});
