import { act, fireEvent, render, screen } from "@testing-library/react";
import { useEffect, useState } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../testing/fakeHost";
import { appSettings } from "../testing/fixtures";
import type { AppSettings, KeyPresence, ProviderId } from "../types";
import { ProviderRow } from "./ProviderRow";

vi.mock("../host", async () => (await import("../testing/fakeHost")).hostModule);

let latest: AppSettings;

// The page's part: it holds the working copy and the key status the row replaces.
function Harness({
  provider,
  status,
  keyStore,
  locked,
}: {
  provider: ProviderId;
  status?: KeyPresence;
  keyStore?: string | null;
  locked?: boolean;
}) {
  const [settings, setSettings] = useState(appSettings);
  const [presence, setPresence] = useState(status);
  useEffect(() => {
    latest = settings;
  }, [settings]);
  return (
    <ProviderRow
      provider={provider}
      settings={settings}
      status={presence}
      onSettings={setSettings}
      onStatus={setPresence}
      keyStore={keyStore}
      locked={locked}
    />
  );
}

beforeEach(() => fake.reset());

const keyField = () =>
  document.querySelector<HTMLIFrameElement>("iframe.key-field")!.contentDocument!.querySelector("input")!;
const keyState = () => document.querySelector(".key-state")!.textContent;
const message = () => document.querySelector(".provider-row .message")?.textContent ?? null;
const button = (name: string) => screen.queryByRole<HTMLButtonElement>("button", { name });
const click = (name: string) => act(async () => void fireEvent.click(button(name)!));
const type = (field: HTMLInputElement, text: string) =>
  act(() => void fireEvent.change(field, { target: { value: text } }));

describe("ProviderRow", () => {
  it.each<[ProviderId, KeyPresence | undefined, string, string]>([
    ["ollama", undefined, "no key needed (optional bearer)", "Paste API key"],
    ["openai", undefined, "no key", "Paste API key"],
    ["gemini", { present: false, last4: null }, "no key", "Paste API key"],
    ["anthropic", { present: true, last4: "9xQz" }, "key ••••9xQz", "Replace key"],
    ["openrouter", { present: true, last4: null }, "key ••••", "Replace key"],
  ])("%s with status %j shows %s", (provider, status, text, placeholder) => {
    render(<Harness provider={provider} status={status} />);
    expect(keyState()).toBe(text);
    expect(keyField().placeholder).toBe(placeholder);
    expect(button("Delete") !== null).toBe(status?.present === true);
    expect(keyField().type).toBe("password");
    expect(keyField().autocomplete).toBe("off");
  });

  // Chromium's password manager offers to save what is typed into a password field of the page (the
  // key as the password), whatever its autocomplete says, and keeps out of about:blank frames.
  it("keeps the key in a password field of a frame of its own, which the page holds no password field of", () => {
    render(<Harness provider="openai" />);
    const frame = document.querySelector<HTMLIFrameElement>("iframe.key-field")!;
    expect(frame.hasAttribute("src") || frame.hasAttribute("srcdoc")).toBe(false);
    expect(frame.contentDocument!.URL).toBe("about:blank");
    expect(frame.title).toBe("Paste API key");
    expect(keyField().ownerDocument).toBe(frame.contentDocument);
    expect(document.querySelectorAll("input[type=password]")).toHaveLength(0);
  });

  it("shows the attribution box only for OpenRouter", () => {
    for (const provider of ["openrouter", "openai"] as const) {
      const { unmount } = render(<Harness provider={provider} />);
      expect(screen.queryByLabelText("Send app attribution headers") !== null).toBe(provider === "openrouter");
      unmount();
    }
  });

  it("reveals and hides the typed key", async () => {
    render(<Harness provider="openai" />);
    await click("Show");
    expect(keyField().type).toBe("text");
    await click("Hide");
    expect(keyField().type).toBe("password");
  });

  it("says the vault is locked instead of no key while the statuses cannot be read", () => {
    for (const provider of ["openai", "ollama"] as const) {
      const { unmount } = render(<Harness provider={provider} locked />);
      expect(keyState()).toBe("the key vault is locked: unlock it below");
      unmount();
    }
    render(<Harness provider="gemini" status={{ present: true, last4: "1234" }} locked />);
    expect(keyState()).toBe("key ••••1234");
  });

  it("keeps Save key disabled for blank text and sends a key with its spaces as typed", async () => {
    fake.on("set_api_key", () => ({ present: true, last4: "cdef" }));
    render(<Harness provider="openai" keyStore="secret-service" />);
    await type(keyField(), "   ");
    expect(button("Save key")!.disabled).toBe(true);
    await type(keyField(), "  sk-abcdef  ");
    await click("Save key");
    expect(fake.callsOf("set_api_key")).toEqual([{ provider: "openai", key: "  sk-abcdef  " }]);
    expect(keyField().value).toBe("");
    expect(keyField().placeholder).toBe("Replace key");
    expect(keyState()).toBe("key ••••cdef");
    expect(button("Delete")).not.toBeNull();
    expect(message()).toBe("Saved to the desktop's key store.");
  });

  it.each<[string | null, string]>([
    ["secret-service", "Saved to the desktop's key store."],
    ["passphrase-vault", "Saved to the passphrase vault."],
    [null, "Saved to the key store."],
  ])("names the key store %s in words when a key is saved", async (keyStore, saved) => {
    fake.on("set_api_key", () => ({ present: true, last4: "cdef" }));
    render(<Harness provider="openai" keyStore={keyStore} />);
    await type(keyField(), "sk-abcdef");
    await click("Save key");
    expect(message()).toBe(saved);
  });

  it("keeps the typed key and shows the error when saving fails", async () => {
    fake.on("set_api_key", () => Promise.reject("secret backend unavailable: the key vault is locked"));
    render(<Harness provider="openai" />);
    await type(keyField(), "sk-abcdef12");
    await click("Save key");
    expect(keyField().value).toBe("sk-abcdef12");
    expect(keyState()).toBe("no key");
    expect(message()).toBe("secret backend unavailable: the key vault is locked");
  });

  it.each<[string, () => unknown, string, boolean]>([
    ["succeeds", () => null, "no key", false],
    ["fails", () => Promise.reject("secret backend error: denied"), "key ••••1234", true],
  ])("deleting a key that %s", async (_name, reply, state, deleteShown) => {
    fake.on("delete_api_key", reply);
    render(<Harness provider="gemini" status={{ present: true, last4: "1234" }} />);
    await click("Delete");
    expect(fake.callsOf("delete_api_key")).toEqual([{ provider: "gemini" }]);
    expect(keyState()).toBe(state);
    expect(button("Delete") !== null).toBe(deleteShown);
    expect(message()).toBe(deleteShown ? "secret backend error: denied" : null);
  });

  it.each<[string, () => unknown, string]>([
    ["a model count", () => 312, "OK: 312 models"],
    [
      "the core's refusal",
      () => Promise.reject("provider disabled or no key stored"),
      "provider disabled or no key stored",
    ],
  ])("tests the connection and shows %s", async (_name, reply, shown) => {
    let answer: (value: unknown) => void = () => {};
    fake.on("test_connection", () => new Promise((resolve) => (answer = resolve)).then(reply));
    render(<Harness provider="anthropic" />);
    await click("Test connection");
    expect(message()).toBe("Testing…");
    // Not clickable while its test runs: five clicks are one test.
    expect(button("Test connection")?.disabled).toBe(true);
    for (let i = 0; i < 4; i++) await click("Test connection");
    await act(async () => answer(null));
    expect(message()).toBe(shown);
    expect(fake.callsOf("test_connection")).toEqual([{ provider: "anthropic" }]);
    expect(button("Test connection")?.disabled).toBe(false);
  });

  it("writes the switches and the base URL into the working copy only; an empty URL is null, spaces stay", async () => {
    render(<Harness provider="openrouter" />);
    const before = appSettings();
    await act(() => void fireEvent.click(screen.getByRole("checkbox", { name: "OpenRouter" })));
    await act(() => void fireEvent.click(screen.getByLabelText("Send app attribution headers")));
    const url = screen.getByPlaceholderText<HTMLInputElement>("Base URL (default)");
    await type(url, "https://proxy.example/api/v1");
    expect(latest.providers.openrouter).toEqual({
      enabled: false,
      base_url: "https://proxy.example/api/v1",
      attribution: false,
    });
    await type(url, "  ");
    expect(latest.providers.openrouter?.base_url).toBe("  ");
    await type(url, "");
    expect(latest.providers.openrouter?.base_url).toBeNull();
    expect(url.value).toBe("");
    expect({ ...latest, providers: before.providers }).toEqual(before);
    expect(fake.calls).toEqual([]);
  });
});
