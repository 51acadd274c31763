import { useRef, type MouseEvent } from "react";
import { commands } from "../commands";

// Engaging always takes a click. Releasing takes a click of its own: the second click of a double
// click (which lands after the first one has engaged the stop) never releases it, and no click counts
// while the previous one's command is still under way.
export function EstopButton({ latched, onChange }: { latched: boolean; onChange: (latched: boolean) => void }) {
  const busy = useRef(false);
  const click = async (event: MouseEvent<HTMLButtonElement>) => {
    if (busy.current) return;
    if (latched && event.detail > 1) return;
    busy.current = true;
    try {
      if (latched) {
        await commands.resumeAfterEstop();
        onChange(false);
      } else {
        await commands.emergencyStop();
        onChange(true);
      }
    } catch {
      // The flag keeps its value; the next "estop" event or app information corrects it.
    } finally {
      busy.current = false;
    }
  };
  return latched ? (
    <button type="button" className="estop latched" title="Emergency stop is active. Click to resume." onClick={click}>
      ■ STOPPED — Resume
    </button>
  ) : (
    <button type="button" className="estop" title="Emergency stop: cancel everything now" onClick={click}>
      ■ E-STOP
    </button>
  );
}
