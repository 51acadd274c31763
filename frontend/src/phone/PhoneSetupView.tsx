// Phone setup: walks the user of the phone build through the permissions phone control needs. The
// desktop program never shows it (its platform is not "android" and it grants no plugin command).
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { phoneCommands } from "../commands";
import type { PhoneStatus } from "../types";

export const ONBOARDED_KEY = "tolvar.android.onboarded.v1";
const POLL_MS = 1500;
// The first API level where notifications need a runtime permission.
const NOTIFICATION_PERMISSION_SDK = 33;

function Step({
  number,
  title,
  done,
  children,
}: {
  number: number;
  title: string;
  done: boolean;
  children: ReactNode;
}) {
  return (
    <section className={done ? "onb-step done" : "onb-step"}>
      <h3>
        <span className="badge">{done ? "✓" : number}</span> {title}
      </h3>
      {children}
    </section>
  );
}

export function PhoneSetupView({ onDone }: { onDone: () => void }) {
  const [status, setStatus] = useState<PhoneStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [consent, setConsent] = useState(false);
  const [captureMessage, setCaptureMessage] = useState<string | null>(null);

  const poll = useCallback(() => {
    phoneCommands.status().then(setStatus, (failure: string) => setError(failure));
  }, []);

  useEffect(() => {
    poll();
    const timer = window.setInterval(poll, POLL_MS);
    const visible = () => {
      if (document.visibilityState === "visible") poll();
    };
    document.addEventListener("visibilitychange", visible);
    return () => {
      window.clearInterval(timer);
      document.removeEventListener("visibilitychange", visible);
    };
  }, [poll]);

  // A step button's command, then a fresh status at once.
  const act = (command: () => Promise<unknown>) => () => {
    command().then(poll, (failure: string) => setError(failure));
  };
  const sdk = status?.sdkInt ?? 0;
  const allowNotifications = act(
    sdk >= NOTIFICATION_PERMISSION_SDK ? phoneCommands.requestPermissions : phoneCommands.openNotificationSettings,
  );
  const testCapture = () => {
    phoneCommands.requestCapture().then(
      (reply) => {
        if (reply?.granted && reply.singleApp)
          setCaptureMessage(
            "Capture is limited to a single app: the agent will only see that app. Choose “Entire screen” next time.",
          );
        else if (reply?.granted) setCaptureMessage("Screen capture works for this session.");
        else
          setCaptureMessage(
            "Screen capture was not allowed. The agent can still use the accessibility screenshot on Android 11+.",
          );
        poll();
      },
      (failure: string) => setError(failure),
    );
  };
  const finish = () => {
    try {
      window.localStorage.setItem(ONBOARDED_KEY, "1");
    } catch {
      // Without storage the page simply opens again at the next start.
    }
    onDone();
  };

  const notifications = status?.notificationsGranted === true;
  const accessibility = status?.accessibilityEnabled === true;
  const capture = status?.captureActive === true;
  const battery = status?.batteryUnrestricted === true;

  return (
    <div className="page onboarding">
      <h2>Set up phone control</h2>
      <p className="muted">
        Tolvar Agent can operate apps on this phone for you. Android needs a few permissions first; you can change them
        any time in Settings → Phone setup.
      </p>
      {error !== null && <div className="banner danger">{error}</div>}

      <Step number={1} title="Notifications" done={notifications}>
        <p>While the agent controls the phone, an ongoing notification shows it, with a Stop button.</p>
        {!notifications && (
          <button type="button" onClick={allowNotifications}>
            Allow notifications
          </button>
        )}
      </Step>

      <Step number={2} title="Allow phone control (Accessibility)" done={accessibility}>
        <section className="disclosure" aria-labelledby="onb-disclosure">
          <h4 id="onb-disclosure">How Tolvar Agent uses Accessibility</h4>
          <ol>
            <li>
              What it reads: while you run a task, the content of the screen in the app in front — text, buttons and
              their positions — and screenshots of the screen.
            </li>
            <li>
              What it does: taps, swipes, typing, Back, Home, Recents, Notifications and opening apps, to complete the
              task you gave it. It acts only on your instructions.
            </li>
            <li>
              Where the data goes: screen content is sent only to the AI provider you configured, with your own API key.
              Ostrel does not collect it or store it on any server.
            </li>
            <li>
              You stay in control: every action follows your approval settings; banking, payment and password apps
              always ask first; the red STOP bubble and the notification's Stop halt the agent at once.
            </li>
            <li>
              Tolvar Agent is not an accessibility tool for people with disabilities, and it is distributed outside
              Google Play.
            </li>
          </ol>
        </section>
        <label>
          <input
            type="checkbox"
            checked={consent || accessibility}
            onChange={(event) => setConsent(event.target.checked)}
          />{" "}
          I understand and want Tolvar Agent to control my phone when I ask it to.
        </label>
        {!accessibility && (
          <>
            <ol className="instructions">
              <li>
                Tap <strong>Open Accessibility settings</strong>, then <strong>Installed apps</strong> (or{" "}
                <strong>Downloaded apps</strong>) → <strong>Tolvar Agent phone control</strong> → turn it on.
              </li>
              {status?.restrictedSettingsLikely && (
                <li>
                  If Android says <em>“Restricted setting”</em> (apps installed outside Play on Android 13+): open{" "}
                  <strong>App info</strong> → tap <strong>⋮</strong> (top right) →{" "}
                  <strong>Allow restricted settings</strong> → confirm, then come back and turn the service on.
                </li>
              )}
            </ol>
            <div className="row">
              <button
                type="button"
                className="primary"
                disabled={!consent}
                onClick={act(phoneCommands.openAccessibilitySettings)}
              >
                Open Accessibility settings
              </button>
              <button type="button" onClick={act(phoneCommands.openAppInfo)}>
                Open App info
              </button>
            </div>
          </>
        )}
      </Step>

      <Step number={3} title="Screen capture" done={capture}>
        <p>
          The agent sees the screen through screenshots. Android asks for consent once per session; choose{" "}
          <strong>Entire screen</strong>. A status-bar chip shows while capture is on, and tapping it or locking the
          screen stops it.
        </p>
        <button type="button" onClick={testCapture}>
          {capture ? "Capture is on" : "Test screen capture"}
        </button>
        {captureMessage !== null && <p className="small">{captureMessage}</p>}
      </Step>

      <Step number={4} title="Battery" done={battery}>
        <p>
          Some phones stop background apps aggressively. “Unrestricted” battery use keeps a run alive while other apps
          are in front.
        </p>
        {!battery && (
          <button type="button" onClick={act(phoneCommands.openBatterySettings)}>
            Allow unrestricted battery
          </button>
        )}
      </Step>

      <section className="muted good-to-know">
        <h3>Good to know</h3>
        <ul>
          <li>
            Apps that block screenshots (banking, some password screens) look black to the agent; it will tell you
            instead of guessing.
          </li>
          <li>The agent cannot unlock the phone, and runs pause when the screen turns off.</li>
          <li>There is no shell on Android; file tools work in Tolvar Agent's own storage.</li>
          <li>If you touch the screen during a run, the agent pauses until you resume it.</li>
        </ul>
      </section>
      <button type="button" className="primary" onClick={finish}>
        {accessibility ? "Done" : "Skip for now"}
      </button>
    </div>
  );
}
