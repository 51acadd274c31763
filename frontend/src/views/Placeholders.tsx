// The usage, settings and phone-setup views; each shows its heading until its view is built.
import type { AppInfo } from "../types";

export function UsageView() {
  return (
    <section className="page">
      <h2>Usage</h2>
    </section>
  );
}

export function SettingsView(_props: { info: AppInfo | null }) {
  return (
    <section className="page">
      <h2>Settings</h2>
    </section>
  );
}

export function PhoneSetupView({ onDone }: { onDone: () => void }) {
  return (
    <section className="page">
      <h2>Setup</h2>
      <button type="button" onClick={onDone}>
        Done
      </button>
    </section>
  );
}
