// Browser probe: the built front end in Debian's Chromium (headless, through playwright-core) against
// the fake bridge. It sends a message, approves the file write the run asks for, denies its desktop
// click with feedback, watches the run end,
// engages and releases the emergency stop, checks the HUD, and saves screenshots at 1200, 700 and
// 360 px wide. Fails (exit 1) when the page does not behave.
//
//   node scripts/browser-probe.mjs <dist folder> <screenshot folder>
import { mkdir } from "node:fs/promises";
import { resolve } from "node:path";
import { chromium } from "playwright-core";
import { startFakeBridge } from "./fake-bridge.mjs";

const [dist = "dist", out = "shots"] = process.argv.slice(2);
const MAIN_TOKEN = "main-probe-token";
const HUD_TOKEN = "hud-probe-token";
const TIMEOUT_MS = 15_000;

function check(condition, what) {
  if (!condition) throw new Error(`probe: ${what}`);
}

const bridge = await startFakeBridge({ dist: resolve(dist), tokens: [MAIN_TOKEN, HUD_TOKEN] });
await mkdir(out, { recursive: true });
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1200, height: 820 } });
  page.setDefaultTimeout(TIMEOUT_MS);
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));

  await page.goto(`${bridge.url}/#token=${MAIN_TOKEN}`);
  await page.getByRole("button", { name: "+ New chat" }).waitFor();
  check(!page.url().includes("token"), "the token stays out of the address");

  await page.locator(".composer textarea").fill("Write my shopping list to notes.txt");
  await page.locator(".composer textarea").press("Control+Enter");
  const dialog = page.getByRole("dialog", { name: "Approve fs_write?" });
  await dialog.waitFor();
  // The chord that sent the message must not have answered the question.
  check(
    !bridge.log.some((call) => call.command === "respond_approval"),
    "Ctrl+Enter in the composer answered the approval",
  );
  await page.screenshot({ path: `${out}/approval-1200.png` });

  await dialog.getByRole("button", { name: "Approve once" }).click();
  const click = page.getByRole("dialog", { name: "Approve computer?" });
  await click.waitFor();
  check((await click.locator("svg circle").count()) === 1, "the click target is drawn over the screenshot");
  await page.screenshot({ path: `${out}/approval-computer-1200.png` });
  await click.getByRole("button", { name: "Deny and tell the agent…" }).click();
  await click.getByPlaceholder("Tell the agent what to do instead…").fill("use the keyboard");
  await click.getByRole("button", { name: "Deny and send" }).click();
  await page.locator(".messages li", { hasText: "bread" }).waitFor();
  await page.locator(".usage-panel .usage-row").nth(4).waitFor();
  check((await page.getByRole("dialog").count()) === 0, "the dialog closes after the answer");
  const answers = bridge.log.filter((call) => call.command === "respond_approval").map((call) => call.args);
  check(
    JSON.stringify(answers) ===
      JSON.stringify([
        { id: "q1", response: { response: "approve_once" } },
        { id: "q2", response: { response: "deny", feedback: "use the keyboard" } },
      ]),
    `the answers reach the core (${JSON.stringify(answers)})`,
  );
  check((await page.locator(".log li").count()) === 2, "the action log lists both calls");
  await page.screenshot({ path: `${out}/chat-1200.png` });

  for (const width of [700, 360]) {
    await page.setViewportSize({ width, height: 760 });
    await page.screenshot({ path: `${out}/chat-${width}.png` });
  }
  await page.setViewportSize({ width: 1200, height: 820 });

  const hud = await browser.newPage({ viewport: { width: 320, height: 64 } });
  hud.setDefaultTimeout(TIMEOUT_MS);
  await hud.goto(`${bridge.url}/index.html?hud=1#token=${HUD_TOKEN}`);
  await hud.getByText("Idle").waitFor();

  await page.locator(".topbar .estop").click();
  await page.getByRole("button", { name: "■ STOPPED — Resume" }).waitFor();
  await hud.getByText("STOPPED").waitFor();
  check(await page.locator(".composer textarea").isDisabled(), "the composer locks during the emergency stop");
  await page.screenshot({ path: `${out}/estop-1200.png` });
  await hud.screenshot({ path: `${out}/hud.png` });
  await page.getByRole("button", { name: "■ STOPPED — Resume" }).click();
  await page.getByRole("button", { name: "■ E-STOP" }).waitFor();
  await hud.getByText("Idle").waitFor();

  check(errors.length === 0, `no script errors (${errors.join("; ")})`);
  console.log(`browser probe: ok, screenshots in ${out}`);
} finally {
  await browser.close();
  await bridge.close();
}
