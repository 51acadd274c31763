// Browser probe: the built front end in Debian's Chromium (headless, through playwright-core) against
// the fake bridge. It sends a message, approves the file write the run asks for, denies its desktop
// click with feedback, watches the run end,
// engages and releases the emergency stop, sees a stop that cannot get through say so in the main
// window and the HUD, checks the HUD, reads the 30-day usage chart, stores a key
// and sees only its last four characters, sees a refused edit's error go when the edit is discarded,
// edits and saves settings and sees them after a reload,
// creates a passphrase vault (a second bridge in vault mode), sees Chromium's password manager offer to
// save none of the secrets typed in Settings (in a browser of a profile of its own), shows the phone setup page (a third
// bridge that reports a phone), and, with the program gone, sees a message that could not be sent
// stay in the composer, and opens a chat of 3,000 messages at its end and scrolls up to its first. It checks that every text meets a contrast of 4.5:1 in the light and the
// dark scheme, and saves screenshots at 1200, 700 and 360 px wide. Fails (exit 1) when the page does not
// behave.
//
//   node scripts/browser-probe.mjs <dist folder> <screenshot folder>
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";
import { startFakeBridge } from "./fake-bridge.mjs";
import { endInView, inView, lowContrastInBothSchemes, secretField, within } from "./page-checks.mjs";

const [dist = "dist", out = "shots"] = process.argv.slice(2);
const MAIN_TOKEN = "main-probe-token";
const HUD_TOKEN = "hud-probe-token";
const TIMEOUT_MS = 15_000;

function check(condition, what) {
  if (!condition) throw new Error(`probe: ${what}`);
}

// Every text of the page (or of `root`) meets 4.5:1 in the light and the dark scheme.
async function contrastInBothSchemes(page, where, root = "body") {
  const low = await lowContrastInBothSchemes(page, `${out}/contrast-${where}`, root);
  check(low.length === 0, `${where}: texts below 4.5:1: ${low.slice(0, 6).join("; ")}`);
}

// The settings page scrolls inside the main area; a tall window shows all of it in one picture.
async function fullShot(page, path, height) {
  await page.setViewportSize({ width: 1200, height });
  await page.screenshot({ path });
  await page.setViewportSize({ width: 1200, height: 820 });
}

async function probeUsage(page) {
  await page.locator(".topbar .tabs").getByRole("button", { name: "Usage" }).click();
  await page.locator(".bars .bar").first().waitFor();
  const rows = await page.locator("tbody tr").count();
  check((await page.locator(".bars .bar").count()) === rows, "one bar per table line");
  check(rows > 20, `the chart holds the month (${rows} days)`);
  const heading = await page.getByRole("heading", { level: 2 }).textContent();
  check(/^Last 30 days · \$\d+\.\d\d$/.test(heading ?? ""), `the usage heading shows the total (${heading})`);
  const newest = await page.locator("tbody tr").first().locator("td").first().textContent();
  check(newest === "2026-12-15", `the table starts with the newest day (${newest})`);
  await page.screenshot({ path: `${out}/usage-1200.png` });
  await contrastInBothSchemes(page, "usage");
}

async function openSettings(page) {
  await page.locator(".topbar .tabs").getByRole("button", { name: "Settings" }).click();
  await page.getByRole("button", { name: "Save settings" }).waitFor();
}

async function probeSettings(page) {
  await openSettings(page);
  const openai = page.locator(".provider-row").nth(1);
  await secretField(openai, "Paste API key").fill("sk-probe-secret-9f3Q");
  await openai.getByRole("button", { name: "Save key" }).click();
  await openai.getByText("key ••••9f3Q").waitFor();
  check(!(await page.content()).includes("sk-probe-secret"), "the stored key never shows on the page");
  await openai.getByRole("button", { name: "Test connection" }).click();
  await openai.getByText("OK: 312 models").waitFor();

  // A refused edit shows its refusal beside the field until it is discarded.
  await page.getByLabel("day hard stop ($)").fill("-5");
  await page.getByRole("button", { name: "Save settings" }).click();
  const refusal = page.locator(".field-error", { hasText: "Hard stop ($) of the day budget must be" });
  await refusal.waitFor();
  await page.screenshot({ path: `${out}/settings-refused-1200.png` });
  await page.getByRole("button", { name: "Discard changes" }).click();
  await refusal.waitFor({ state: "detached" });
  check((await page.locator(".sticky [role=alert]").count()) === 0, "the discarded edit's refusal goes with it");
  check((await page.getByLabel("day hard stop ($)").inputValue()) !== "-5", "the discarded edit goes");

  await page.getByLabel("Max steps").fill("30");
  await page.getByRole("radio", { name: "Ask every time" }).check();
  await page.getByRole("checkbox", { name: "day enabled" }).uncheck();
  await page.getByPlaceholder("model id, e.g. qwen/qwen3.7-flash").fill("  openai/gpt-probe  ");
  await page.getByRole("combobox", { name: "Provider" }).selectOption("openai");
  await page.getByRole("button", { name: "Add" }).click();
  await page.getByRole("button", { name: "Save settings" }).click();
  await page.locator(".sticky").getByText("Saved.").waitFor();
  const saved = bridge.settings();
  check(saved.max_steps === 30 && saved.approvals.global === "ask_always", "the saved settings reach the core");
  check(
    JSON.stringify(saved.fallback.chain.at(-1)) === JSON.stringify({ provider: "openai", model: "openai/gpt-probe" }),
    "the new chain entry is stored trimmed",
  );
  await page.screenshot({ path: `${out}/settings-1200.png` });
  await contrastInBothSchemes(page, "settings");

  // A new page load starts from what the core holds, as after a restart of the window.
  await page.goto(`${bridge.url}/#token=${MAIN_TOKEN}`);
  await openSettings(page);
  check((await page.getByLabel("Max steps").inputValue()) === "30", "the saved max steps come back");
  check(await page.getByRole("radio", { name: "Ask every time" }).isChecked(), "the saved mode comes back");
  check(!(await page.getByRole("checkbox", { name: "day enabled" }).isChecked()), "the saved budget comes back");
  await page.locator(".provider-row").nth(1).getByText("key ••••9f3Q").waitFor();
  await page.locator(".chain-editor li", { hasText: "openai/gpt-probe" }).waitFor();
  await fullShot(page, `${out}/settings-full-1200.png`, 3000);
  for (const width of [700, 360]) {
    await page.setViewportSize({ width, height: 760 });
    await page.screenshot({ path: `${out}/settings-${width}.png` });
  }
  await page.setViewportSize({ width: 1200, height: 820 });
}

// A chat of 3,000 messages opens at its end with only the messages in and near view drawn, reaches its
// first message as the reader scrolls up, and leads back down to its end.
async function probeLongChat(page) {
  const messages = [];
  for (let k = 0; k < 3000; k++)
    messages.push(
      k % 2 === 0
        ? { id: `long-${k}`, role: "user", parts: [{ type: "text", text: `Question ${k}: what does file ${k} do?` }] }
        : {
            id: `long-${k}`,
            role: "assistant",
            parts: [{ type: "text", text: `Answer ${k}. It **adds** its arguments.\n\n- one\n- two\n\n    code ${k}` }],
          },
    );
  bridge.addChat("Long chat", messages);
  await page.reload();
  await page.getByRole("button", { name: "Long chat" }).click();
  const last = page.locator(".messages .msg").filter({ hasText: "Answer 2999." });
  await last.waitFor();
  // The list puts its end in view once it measured what it drew, a frame or two after drawing it.
  check(await within(TIMEOUT_MS, () => endInView(last)), "a long chat opens at its end");
  const drawn = await page.locator(".messages .msg").count();
  check(drawn < 60, `only the messages in and near view are drawn (${drawn})`);
  await page.screenshot({ path: `${out}/long-chat-end-1200.png` });
  const box = page.locator(".messages");
  const first = page.locator(".messages .msg").filter({ hasText: /^Question 0:/ });
  for (let round = 0; round < 50 && (await first.count()) === 0; round++) {
    await box.hover();
    await page.mouse.wheel(0, -100000);
    await page.waitForTimeout(300);
  }
  check((await first.count()) === 1, "scrolling up reaches the chat's first message");
  check(await inView(first), "the first message is in view at the top");
  await page.screenshot({ path: `${out}/long-chat-top-1200.png` });
  await page.getByRole("button", { name: "↓ Newest" }).click();
  await page.waitForTimeout(300);
  check(await endInView(last), "the way back down leads to the chat's end");
  await page.getByRole("button", { name: "+ New chat" }).click();
}

// The program goes away while a chat is open: a message sent then is not lost.
// Nothing the fake bridge sent so far was refused; an event of the wrong shape is, and the main window
// says so with the record and member where it differs, while the page goes on.
async function probeRefusedEvent(page) {
  const banner = page.getByRole("alert").filter({ hasText: "A message from the program was refused" });
  check((await banner.count()) === 0, "no reply or event of the fake bridge is refused");
  bridge.broadcast("estop", { latched: "yes", source: "button" });
  await banner.waitFor();
  const text = await banner.textContent();
  check(
    text.includes("the event estop is not of its record: EstopEvent.latched at $.latched: expected true or false"),
    `the refusal names the record and member (${text})`,
  );
  await page.screenshot({ path: `${out}/refused-event-1200.png` });
  await contrastInBothSchemes(page, "refused-event", ".banner");
  check(await page.getByRole("button", { name: "■ E-STOP" }).isVisible(), "the refused event changes nothing");
}

async function probeProgramGone(page) {
  await page.locator(".topbar .tabs").getByRole("button", { name: "Chat" }).click();
  await page.locator(".sessions").getByRole("button", { name: "Write my shopping list to notes.txt" }).click();
  await page.locator(".messages li", { hasText: "bread" }).waitFor();
  await bridge.close();
  // The page finds out, and says so above every tab; a message sent then says that it was not sent.
  const gone = "Tolvar Agent cannot be reached: it may have stopped. Start it again and open the address it prints.";
  await page.locator(".app > .banner", { hasText: gone }).waitFor();
  const composer = page.locator(".composer textarea");
  const text = "Are you still there?\nThen add butter.";
  await composer.fill(text);
  await composer.press("Control+Enter");
  await page.locator(".chat .banner.danger").getByText("The message was not sent.", { exact: true }).waitFor();
  check((await composer.inputValue()) === text, "the composer keeps a message that was not sent");
  check(
    (await page.locator(".messages li", { hasText: "Are you still there?" }).count()) === 0,
    "a message that was not sent is not shown as sent",
  );
  await page.screenshot({ path: `${out}/chat-program-gone-1200.png` });
}

async function probeVault() {
  const vaultBridge = await startFakeBridge({ dist: resolve(dist), tokens: [MAIN_TOKEN], vault: true });
  const page = await browser.newPage({ viewport: { width: 1200, height: 820 } });
  page.setDefaultTimeout(TIMEOUT_MS);
  try {
    await page.goto(`${vaultBridge.url}/#token=${MAIN_TOKEN}`);
    await openSettings(page);
    await page.getByText("Choose a passphrase to create it.", { exact: false }).waitFor();
    const create = page.getByRole("button", { name: "Create" });
    await secretField(page, "Passphrase").fill("short");
    check(await create.isDisabled(), "a short passphrase keeps Create disabled");
    await page.locator(".vault-panel").screenshot({ path: `${out}/vault-locked-1200.png` });
    await secretField(page, "Passphrase").fill("correct horse battery");
    await secretField(page, "Type it again").fill("correct horse battery");
    await create.click();
    await page.getByText("Unlocked for this session.", { exact: false }).waitFor();
    check(
      (await page.locator('iframe.secret-frame[title="Passphrase"]').count()) === 0,
      "the passphrase field goes once unlocked",
    );
    // Opened again, the page reads the statuses from the unlocked vault.
    await page.locator(".topbar .tabs").getByRole("button", { name: "Usage" }).click();
    await openSettings(page);
    const row = page.locator(".provider-row").first();
    await secretField(row, "Paste API key").fill("sk-or-v1-probe-77aa");
    await row.getByRole("button", { name: "Save key" }).click();
    await row.getByText("key ••••77aa").waitFor();
    await page.getByRole("button", { name: "Check now" }).click();
    await page.getByText("probe laptop · used $5.75 of $20.00 (remaining $14.25, resets monthly)").waitFor();
    await page.screenshot({ path: `${out}/vault-1200.png` });
    await contrastInBothSchemes(page, "vault");
  } finally {
    await page.close();
    await vaultBridge.close();
  }
}

// The secrets typed in Settings (a new vault's passphrase twice, then a key) and stored: Chromium's
// password manager must not offer to save any of them. Its offer shows as the "pending password" state
// on chrome://password-manager-internals, which logs in a browser of a profile of its own (not in the
// probe's other, incognito-like contexts). A password field typed into in the page itself, at the end,
// shows that the browser at hand does offer.
async function probeNoPasswordOffer() {
  const vaultBridge = await startFakeBridge({ dist: resolve(dist), tokens: [MAIN_TOKEN], vault: true });
  const profile = await mkdtemp(join(tmpdir(), "tolvar-probe-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu"],
    viewport: { width: 1200, height: 820 },
  });
  try {
    const internals = await context.newPage();
    await internals.goto("chrome://password-manager-internals");
    const offers = async () =>
      (await internals.locator("body").textContent()).split("PENDING_PASSWORD_STATE").length - 1;
    const page = await context.newPage();
    page.setDefaultTimeout(TIMEOUT_MS);
    await page.goto(`${vaultBridge.url}/#token=${MAIN_TOKEN}`);
    await openSettings(page);
    for (const [field, text] of [
      ["Passphrase", "correct horse battery"],
      ["Type it again", "correct horse battery"],
    ]) {
      await secretField(page, field).click();
      await page.keyboard.type(text, { delay: 10 });
    }
    await page.getByRole("button", { name: "Create" }).click();
    await page.getByText("Unlocked for this session.", { exact: false }).waitFor();
    const row = page.locator(".provider-row").nth(1);
    await row.getByPlaceholder("Base URL (default)").fill("https://api.example.com/v1");
    await secretField(row, "Paste API key").click();
    await page.keyboard.type("sk-probe-secret-5e1X", { delay: 10 });
    await row.getByRole("button", { name: "Save key" }).click();
    await row.getByText("key ••••5e1X").waitFor();
    await page.screenshot({ path: `${out}/no-password-offer-1200.png` });
    check((await offers()) === 0, "the browser offers to save a secret typed in Settings as a password");

    await page.evaluate(() => {
      const control = document.createElement("input");
      control.type = "password";
      control.id = "probe-control";
      document.body.prepend(control);
    });
    await page.locator("#probe-control").click();
    await page.keyboard.type("not-a-secret", { delay: 10 });
    check(await within(TIMEOUT_MS, async () => (await offers()) > 0), "the browser offers to save a page's password");
  } finally {
    await context.close();
    await vaultBridge.close();
    await rm(profile, { recursive: true, force: true });
  }
}

async function probePhoneSetup() {
  const phoneBridge = await startFakeBridge({ dist: resolve(dist), tokens: [MAIN_TOKEN], platform: "android" });
  const page = await browser.newPage({ viewport: { width: 1200, height: 820 } });
  page.setDefaultTimeout(TIMEOUT_MS);
  try {
    await page.goto(`${phoneBridge.url}/#token=${MAIN_TOKEN}`);
    await page.getByRole("heading", { name: "Set up phone control" }).waitFor();
    await page.locator(".onb-step .badge", { hasText: "✓" }).first().waitFor();
    await fullShot(page, `${out}/phone-setup-1200.png`, 1400);
    await contrastInBothSchemes(page, "phone-setup");
    await page.getByRole("button", { name: "Skip for now" }).click();
    await page.getByRole("button", { name: "+ New chat" }).waitFor();
  } finally {
    await page.close();
    await phoneBridge.close();
  }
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
  // Nor is it in the tab's back and forward list (the browser's history keeps it: see the README).
  const cdp = await page.context().newCDPSession(page);
  const { entries } = await cdp.send("Page.getNavigationHistory");
  check(!entries.some((entry) => entry.url.includes("token")), "the token stays out of the back and forward list");
  await cdp.detach();

  await page.locator(".composer textarea").fill("Write my shopping list to notes.txt");
  await page.locator(".composer textarea").press("Control+Enter");
  const dialog = page.getByRole("dialog", { name: "Approve fs_write?" });
  await dialog.waitFor();
  await dialog.locator(".chat-line", { hasText: "Chat: Write my shopping list to notes.txt" }).waitFor();
  // The chord that sent the message must not have answered the question.
  check(
    !bridge.log.some((call) => call.command === "respond_approval"),
    "Ctrl+Enter in the composer answered the approval",
  );
  await page.screenshot({ path: `${out}/approval-1200.png` });
  await contrastInBothSchemes(page, "approval", "[role=dialog], .above-dialogs");

  await dialog.getByRole("button", { name: "Approve once" }).click();
  const click = page.getByRole("dialog", { name: "Approve computer?" });
  await click.waitFor();
  check((await click.locator("svg circle").count()) === 1, "the click target is drawn over the screenshot");
  await page.screenshot({ path: `${out}/approval-computer-1200.png` });
  await contrastInBothSchemes(page, "approval-computer", "[role=dialog], .above-dialogs");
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
  await contrastInBothSchemes(page, "chat");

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
  await contrastInBothSchemes(page, "estop");
  await hud.screenshot({ path: `${out}/hud.png` });
  await contrastInBothSchemes(hud, "hud");
  await page.getByRole("button", { name: "■ STOPPED — Resume" }).click();
  await page.getByRole("button", { name: "■ E-STOP" }).waitFor();
  await hud.getByText("Idle").waitFor();

  // A stop that cannot reach the program says so where the user looks, with the other ways to stop.
  for (const view of [page, hud]) await view.route("**/ipc/emergency_stop", (route) => route.abort());
  await page.locator(".topbar .estop").click();
  const problem = page.locator(".estop-problem");
  await problem.getByText("The emergency stop failed: request failed:").waitFor();
  check(
    (await problem.textContent()).includes("press Ctrl+C in the terminal where Tolvar Agent runs"),
    "the failure says how else to stop",
  );
  await page.screenshot({ path: `${out}/estop-failed-1200.png` });
  await contrastInBothSchemes(page, "estop-failed", ".estop-problem");
  await page.setViewportSize({ width: 360, height: 640 });
  await page.screenshot({ path: `${out}/estop-failed-360.png` });
  await page.setViewportSize({ width: 1200, height: 820 });
  await page.getByRole("button", { name: "Dismiss" }).click();
  await hud.locator(".hud .estop").click();
  await hud.getByText("STOP FAILED").waitFor();
  await hud.screenshot({ path: `${out}/hud-estop-failed.png` });
  await contrastInBothSchemes(hud, "hud-estop-failed");
  for (const view of [page, hud]) await view.unroute("**/ipc/emergency_stop");
  await hud.locator(".hud .estop").click();
  await hud.getByText("STOPPED").waitFor();
  await page.getByRole("button", { name: "■ STOPPED — Resume" }).click();
  await page.getByRole("button", { name: "■ E-STOP" }).waitFor();

  await probeLongChat(page);
  await probeUsage(page);
  await probeSettings(page);
  await probeVault();
  await probeNoPasswordOffer();
  await probePhoneSetup();
  await probeRefusedEvent(page);
  await probeProgramGone(page);

  check(errors.length === 0, `no script errors (${errors.join("; ")})`);
  console.log(`browser probe: ok, screenshots in ${out}`);
} finally {
  await browser.close();
  await bridge.close();
}
