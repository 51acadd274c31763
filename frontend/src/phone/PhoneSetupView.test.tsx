import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../testing/fakeHost";
import type { PhoneStatus } from "../types";
import { ONBOARDED_KEY, PhoneSetupView } from "./PhoneSetupView";

vi.mock("../host", async () => (await import("../testing/fakeHost")).hostModule);

const PLUGIN = "plugin:tolvar-android|";
let status: PhoneStatus;
let onDone: () => void;

beforeEach(() => {
  vi.useFakeTimers();
  fake.reset();
  window.localStorage.clear();
  status = {
    notificationsGranted: false,
    accessibilityEnabled: false,
    restrictedSettingsLikely: false,
    captureActive: false,
    batteryUnrestricted: false,
    sdkInt: 34,
  };
  fake.on(`${PLUGIN}status`, () => ({ ...status }));
  onDone = vi.fn();
});

afterEach(() => vi.useRealTimers());

async function shown() {
  const view = render(<PhoneSetupView onDone={onDone} />);
  await act(async () => {});
  return view;
}

const statusCalls = () => fake.callsOf(`${PLUGIN}status`).length;
const pluginCalls = () => fake.calls.map((c) => c.command.replace(PLUGIN, "")).filter((c) => c !== "status");
const button = (name: string) => screen.queryByRole<HTMLButtonElement>("button", { name });
const click = (name: string) => act(async () => void fireEvent.click(button(name)!));
const badges = () => [...document.querySelectorAll(".onb-step .badge")].map((b) => b.textContent);
const banner = () => document.querySelector(".banner.danger")?.textContent ?? null;
const consentBox = () =>
  screen.getByRole<HTMLInputElement>("checkbox", {
    name: "I understand and want Tolvar Agent to control my phone when I ask it to.",
  });

describe("PhoneSetupView", () => {
  it("polls the status every 1.5 s and when the page becomes visible, and stops when dropped", async () => {
    const { unmount } = await shown();
    expect(statusCalls()).toBe(1);
    await act(async () => void vi.advanceTimersByTime(1499));
    expect(statusCalls()).toBe(1);
    await act(async () => void vi.advanceTimersByTime(1));
    expect(statusCalls()).toBe(2);
    await act(async () => void document.dispatchEvent(new Event("visibilitychange")));
    expect(statusCalls()).toBe(3);
    unmount();
    await act(async () => void vi.advanceTimersByTime(6000));
    document.dispatchEvent(new Event("visibilitychange"));
    expect(statusCalls()).toBe(3);
  });

  it("numbers the steps until they are done, then ticks them", async () => {
    await shown();
    expect(badges()).toEqual(["1", "2", "3", "4"]);
    status = { ...status, notificationsGranted: true, captureActive: true };
    await act(async () => void vi.advanceTimersByTime(1500));
    expect(badges()).toEqual(["✓", "2", "✓", "4"]);
    expect([...document.querySelectorAll(".onb-step")].map((s) => s.className)).toEqual([
      "onb-step done",
      "onb-step",
      "onb-step done",
      "onb-step",
    ]);
    expect(button("Allow notifications")).toBeNull();
    expect(button("Capture is on")).not.toBeNull();
  });

  it.each<[string, number | null | undefined, string]>([
    ["33 asks for the permission", 33, "request_permissions"],
    ["32 opens the settings", 32, "open_notification_settings"],
    ["absent opens the settings", undefined, "open_notification_settings"],
  ])("notifications on API level %s", async (_name, sdk, command) => {
    status.sdkInt = sdk;
    await shown();
    const before = statusCalls();
    await click("Allow notifications");
    expect(pluginCalls()).toEqual([command]);
    expect(statusCalls()).toBe(before + 1);
  });

  it("enables Open Accessibility settings only with consent; an enabled service ticks the box and hides the buttons", async () => {
    await shown();
    expect(button("Open Accessibility settings")!.disabled).toBe(true);
    expect(consentBox().checked).toBe(false);
    await act(async () => void fireEvent.click(consentBox()));
    expect(button("Open Accessibility settings")!.disabled).toBe(false);
    await click("Open Accessibility settings");
    await click("Open App info");
    expect(pluginCalls()).toEqual(["open_accessibility_settings", "open_app_info"]);
    status.accessibilityEnabled = true;
    await act(async () => void vi.advanceTimersByTime(1500));
    expect(button("Open Accessibility settings")).toBeNull();
    expect(button("Open App info")).toBeNull();
    expect(document.querySelector(".instructions")).toBeNull();
    expect(consentBox().checked).toBe(true);
    expect(button("Done")).not.toBeNull();
  });

  it("shows the restricted-setting instruction only when Android is likely to ask", async () => {
    await shown();
    expect(document.querySelectorAll(".instructions li")).toHaveLength(1);
    status.restrictedSettingsLikely = true;
    await act(async () => void vi.advanceTimersByTime(1500));
    const items = document.querySelectorAll(".instructions li");
    expect(items).toHaveLength(2);
    expect(items[1].textContent).toBe(
      "If Android says “Restricted setting” (apps installed outside Play on Android 13+): open App info → tap ⋮ (top right) → Allow restricted settings → confirm, then come back and turn the service on.",
    );
  });

  it.each<[string, unknown, string]>([
    [
      "granted for a single app",
      { granted: true, singleApp: true },
      "Capture is limited to a single app: the agent will only see that app. Choose “Entire screen” next time.",
    ],
    ["granted", { granted: true, singleApp: false }, "Screen capture works for this session."],
    [
      "refused",
      { granted: false, singleApp: false },
      "Screen capture was not allowed. The agent can still use the accessibility screenshot on Android 11+.",
    ],
  ])("a capture test %s says so and asks for the status again", async (_name, reply, text) => {
    fake.on(`${PLUGIN}request_capture`, () => reply);
    await shown();
    const before = statusCalls();
    await click("Test screen capture");
    expect(screen.getByText(text)).toBeTruthy();
    expect(statusCalls()).toBe(before + 1);
  });

  it("keeps the last error in the banner, also after later successful answers", async () => {
    fake.on(`${PLUGIN}open_battery_settings`, () => Promise.reject("no activity handles the intent"));
    await shown();
    expect(banner()).toBeNull();
    await click("Allow unrestricted battery");
    expect(banner()).toBe("no activity handles the intent");
    await act(async () => void vi.advanceTimersByTime(1500));
    expect(banner()).toBe("no activity handles the intent");
    fake.on(`${PLUGIN}status`, () => Promise.reject("plugin not loaded"));
    await act(async () => void vi.advanceTimersByTime(1500));
    expect(banner()).toBe("plugin not loaded");
  });

  it.each<[string, boolean]>([
    ["Skip for now", false],
    ["Done", true],
  ])("%s records the onboarding key and finishes", async (label, enabled) => {
    status.accessibilityEnabled = enabled;
    await shown();
    expect(button(enabled ? "Skip for now" : "Done")).toBeNull();
    // An enabled service counts as consent given.
    expect(consentBox().checked).toBe(enabled);
    await click(label);
    expect(window.localStorage.getItem(ONBOARDED_KEY)).toBe("1");
    expect(onDone).toHaveBeenCalledTimes(1);
  });
});
