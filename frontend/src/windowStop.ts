// The emergency stop of the program's own windows travels to the program as a message of the window's
// web view ("tolvarWindow", app/desktop/windows.cpp), not over the loopback connection the commands
// take: another program of the machine can keep the program's listener busy, but not this route. The
// program answers the message: it resolves once the stop is engaged and rejects with the error text when
// it was not, as the command would, so a stop button still says when its stop did not get through. In a
// browser there is no such route and the stop is the command sent like every other.

// The part of the web view's message handler the stop uses.
export interface WindowMessages {
  postMessage(message: string): unknown;
}

type ScriptScope = { webkit?: { messageHandlers?: { tolvarWindow?: WindowMessages } } };

// The window's message handler, or null outside the program's windows.
export function windowMessages(scope: unknown = globalThis): WindowMessages | null {
  return (scope as ScriptScope | undefined)?.webkit?.messageHandlers?.tolvarWindow ?? null;
}

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// Engages the emergency stop through `route`: resolves with null once the program has engaged it, rejects
// with the program's error text otherwise. A handler that answers nothing (a program without replies)
// cannot say that the stop was engaged, and is taken as a failure.
export async function stopThroughWindow(route: WindowMessages): Promise<null> {
  let answer: unknown;
  try {
    answer = route.postMessage("estop");
  } catch (error) {
    throw errorText(error);
  }
  if (typeof (answer as { then?: unknown } | undefined)?.then !== "function")
    throw "the window did not answer the emergency stop";
  try {
    await answer;
  } catch (error) {
    throw errorText(error);
  }
  return null;
}

// The emergency stop through the window when the page is shown in one; null in a browser.
export function windowStop(scope: unknown = globalThis): Promise<null> | null {
  const route = windowMessages(scope);
  return route ? stopThroughWindow(route) : null;
}

// Where the page shows its E-STOP, for the window to take a press there as a stop before the page does
// (app/desktop/stop_press.h): the page hands each press to its scripts only once they are free, which
// they may not be for a while under a long chat's scrolling. In CSS pixels from the view's top left, or
// none while no button that stops is shown (the latched button resumes, and stays the page's).
export interface StopPlace {
  left: number;
  top: number;
  width: number;
  height: number;
}

export function stopPlaceMessage(place: StopPlace | null): string {
  if (place === null) return "estop-place";
  const { left, top, width, height } = place;
  return `estop-place ${left} ${top} ${width} ${height}`;
}
