// The "Computer use" and "Shell" sections: what the desktop reports about itself (asked once per
// visit) and the settings of the computer tool, the emergency-stop shortcut and the shell tool.
import { useEffect, useState } from "react";
import { commands } from "../commands";
import { isDesktopWindow } from "../host";
import { Select, type Choice } from "../Select";
import { TERMINAL_STOP } from "../shell/stopProblem";
import type { AppSettings, ComputerConfig, ComputerInfoReply, MonitorInfo, ShellConfig, SupportLevel } from "../types";
import { capBytes, capKilobytes, clampSettle, splitList } from "./edits";
import { FieldError } from "./fieldError";
import { DraftInput, NumberInput } from "./fields";

const SUPPORT_LABELS: Record<SupportLevel, string> = {
  full: "full",
  partial: "partial (see notes)",
  none: "not available",
};

function failedReply(error: string): ComputerInfoReply {
  return { available: false, info: null, monitors: [], error, estop_hotkey: null, estop_hotkey_error: null };
}

// The note under the shortcut: the shortcut registered, or why none is where the program runs (without a
// display, on a display without a key grab, keys another program holds) and the ways to stop there: in
// the program's own windows its tray menu and HUD, in a browser the terminal it runs in.
function shortcutNote(reply: ComputerInfoReply | null): string {
  if (reply?.estop_hotkey) return `Registered: ${reply.estop_hotkey}. The tray menu and the HUD also stop everything.`;
  const why = reply?.estop_hotkey_error;
  const ways = isDesktopWindow
    ? "Use the tray menu, the HUD or the E-STOP button."
    : `Use the E-STOP button, or ${TERMINAL_STOP}.`;
  return `The global shortcut is not registered${why ? `: ${why}` : ""}. ${ways}`;
}

function monitorText(monitor: MonitorInfo): string {
  const { x, y, w, h } = monitor.rect;
  const primary = monitor.primary ? " (primary)" : "";
  return `#${monitor.index} ${monitor.name} ${w}×${h} @${x},${y} ×${monitor.scale_factor}${primary}`;
}

export function ComputerShellSettings({
  settings,
  onChange,
}: {
  settings: AppSettings;
  onChange: (next: AppSettings) => void;
}) {
  const [reply, setReply] = useState<ComputerInfoReply | null>(null);
  useEffect(() => {
    commands.computerInfo().then(setReply, (error: string) => setReply(failedReply(error)));
  }, []);

  const computer = settings.computer;
  const shell = settings.shell;
  const setComputer = (change: Partial<ComputerConfig>) =>
    onChange({ ...settings, computer: { ...computer, ...change } });
  const setShell = (change: Partial<ShellConfig>) => onChange({ ...settings, shell: { ...shell, ...change } });

  const info = reply?.info ?? null;
  const monitors = reply?.monitors ?? [];
  const choices: Choice<number>[] =
    monitors.length > 0 ? monitors.map((m) => [m.index, `#${m.index} ${m.name}`]) : [[0, "#0 primary"]];
  const box = (field: "enabled" | "step_mode" | "confirm_each_action" | "takeover_guard", label: string) => (
    <label>
      <input
        type="checkbox"
        checked={computer[field]}
        onChange={(event) => setComputer({ [field]: event.target.checked })}
      />{" "}
      {label}
    </label>
  );

  return (
    <>
      <section>
        <h2>Computer use</h2>
        {info && (
          <div className="small computer-info">
            Session <strong>{info.session}</strong> · backend <code>{info.backend}</code> · screenshots{" "}
            {SUPPORT_LABELS[info.screenshot]} · input {SUPPORT_LABELS[info.input]} · takeover guard{" "}
            {info.takeover_guard ? "available" : "unavailable"}
          </div>
        )}
        {info && info.notes.length > 0 && (
          <ul className="small muted notes">
            {info.notes.map((note, i) => (
              <li key={i}>{note}</li>
            ))}
          </ul>
        )}
        {monitors.length > 0 && (
          <div className="small muted monitors">Monitors: {monitors.map(monitorText).join(" · ")}</div>
        )}
        {reply?.error && <div className="small warning">{reply.error}</div>}
        <div className="row">
          {box("enabled", "Enable the computer tool")}
          {box("step_mode", "Step mode (screenshot after each action)")}
          {box("confirm_each_action", "Confirm each action")}
          {box("takeover_guard", "Pause when I move the mouse")}
        </div>
        <div className="row">
          <label>
            Settle delay (ms){" "}
            <NumberInput
              field="computer.settle_ms"
              min={300}
              max={2000}
              step={100}
              value={computer.settle_ms}
              onValue={(ms) => setComputer({ settle_ms: clampSettle(ms) })}
            />
          </label>
          <FieldError field="computer.settle_ms" />
          <label>
            Screenshot long edge (px){" "}
            <NumberInput
              field="computer.max_long_edge"
              min={640}
              max={1920}
              step={16}
              value={computer.max_long_edge}
              onValue={(px) => setComputer({ max_long_edge: px })}
            />
          </label>
          <FieldError field="computer.max_long_edge" />
          <label>
            Monitor{" "}
            <Select value={computer.monitor} choices={choices} onChange={(monitor) => setComputer({ monitor })} />
          </label>
        </div>
        <label>
          Sensitive windows: control actions always ask (comma separated)
          <DraftInput
            type="text"
            className="wide"
            shown={computer.sensitive_windows.join(", ")}
            onText={(text) => setComputer({ sensitive_windows: splitList(text, ",") })}
          />
        </label>
        <label>
          Emergency-stop shortcut
          <input
            type="text"
            value={settings.estop_hotkey}
            onChange={(event) => onChange({ ...settings, estop_hotkey: event.target.value })}
          />
        </label>
        <FieldError field="estop_hotkey" />
        <p className="small muted">{shortcutNote(reply)}</p>
      </section>
      <section>
        <h2>Shell</h2>
        <label>
          <input
            type="checkbox"
            checked={shell.enabled}
            onChange={(event) => setShell({ enabled: event.target.checked })}
          />{" "}
          Enable shell_exec
        </label>
        <div className="row">
          <label>
            Default timeout (s){" "}
            <NumberInput
              field="shell.default_timeout_s"
              min={1}
              max={shell.max_timeout_s}
              value={shell.default_timeout_s}
              onValue={(seconds) => setShell({ default_timeout_s: seconds })}
            />
          </label>
          <FieldError field="shell.default_timeout_s" />
          <label>
            Output cap (KB){" "}
            <NumberInput
              field="shell.output_cap_bytes"
              min={4}
              max={1024}
              value={capKilobytes(shell.output_cap_bytes)}
              onValue={(kb) => setShell({ output_cap_bytes: capBytes(kb) })}
            />
          </label>
          <FieldError field="shell.output_cap_bytes" />
        </div>
        <p className="small muted">
          bash without profile on Linux, PowerShell on Windows. Each command needs approval unless you allow it;
          dangerous patterns always ask.
        </p>
      </section>
    </>
  );
}
