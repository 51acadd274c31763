// What the guards of the records (generated/records.ts) are made of. A guard says whether a JSON value
// has exactly a record's shape (every member present with its type, none beyond them) and, when not,
// where it first differs: the path from the top, the record and member there, and what was expected.
//
// The page checks every reply and event with them before the views see it, so they must stay cheap on
// replies of many megabytes: one pass over the value, nothing copied, and nothing built while the value
// holds (the path of a difference is put together on the way back out, only when there is one).

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

// Where a value first differs from its record. `path` holds the steps from the value that differs
// outwards (the innermost first); `record` and `member` name the innermost record around it.
export interface Problem {
  path: (string | number)[];
  what: string;
  record: string | null;
  member: string | null;
}

// Null when the value holds. `skip` is a member a record lets pass unchecked (the tag of the union
// the record is a variant of).
export interface Guard<T> {
  (value: unknown, skip?: string): Problem | null;
  // Only for the compiler: ties the guard to the type it checks.
  readonly checks?: T;
}

const expected = (what: string): Problem => ({ path: [], what: `expected ${what}`, record: null, member: null });

// The problem seen from one step further out.
function at(problem: Problem, step: string | number): Problem {
  problem.path.push(step);
  return problem;
}

function inRecord(problem: Problem, record: string, member: string): Problem {
  if (problem.record === null) {
    problem.record = record;
    problem.member = member;
  }
  return at(problem, member);
}

// "$.parts[2].type": the path of a problem from the top.
export function pathText(problem: Problem): string {
  let text = "$";
  for (let i = problem.path.length - 1; i >= 0; i--) {
    const step = problem.path[i];
    text += typeof step === "number" ? `[${step}]` : `.${step}`;
  }
  return text;
}

// "Message.role at $[3].role: expected one of system, user, assistant, tool".
export function problemText(problem: Problem): string {
  const where = problem.record === null ? "" : `${problem.record}.${problem.member} at `;
  return `${where}${pathText(problem)}: ${problem.what}`;
}

// The text of the first difference, or null when the value holds. A value nested deeper than the
// page's stack reaches (a tool's result of results of results …) is refused rather than thrown at the
// caller.
export function differences<T>(guard: Guard<T>, value: unknown): string | null {
  let problem: Problem | null;
  try {
    problem = guard(value);
  } catch (error) {
    if (error instanceof RangeError) return "$: nested too deeply to be checked";
    throw error;
  }
  return problem === null ? null : problemText(problem);
}

// The value itself as the record (not a copy), or a TypeError that says where it differs.
export function decode<T>(guard: Guard<T>, value: unknown): T {
  const problem = differences(guard, value);
  if (problem !== null) throw new TypeError(problem);
  return value as T;
}

export const string: Guard<string> = (value) => (typeof value === "string" ? null : expected("a string"));
export const boolean: Guard<boolean> = (value) => (typeof value === "boolean" ? null : expected("true or false"));
export const number: Guard<number> = (value) =>
  typeof value === "number" && Number.isFinite(value) ? null : expected("a number");
export const integer: Guard<number> = (value) => (Number.isInteger(value) ? null : expected("an integer"));
export const count: Guard<number> = (value) =>
  Number.isInteger(value) && (value as number) >= 0 ? null : expected("an integer of 0 or more");
// Only null: the payload of an event that carries nothing.
export const nothing: Guard<null> = (value) => (value === null ? null : expected("null"));

// Any JSON value. What reaches the page went through JSON.parse, which makes nothing else, so there is
// nothing to walk.
export const json: Guard<Json> = (value) => (value === undefined ? expected("a JSON value") : null);

// Exactly this text (the tag of a union's variant).
export function literal<T extends string>(text: T): Guard<T> {
  return (value) => (value === text ? null : expected(JSON.stringify(text)));
}

// One of the names of an enumeration.
export function oneOf<const N extends readonly string[]>(names: N): Guard<N[number]> {
  const known = new Set<unknown>(names);
  const what = `one of ${names.join(", ")}`;
  return (value) => (known.has(value) ? null : expected(what));
}

export function nullable<T>(inner: Guard<T>): Guard<T | null> {
  return (value) => (value === null ? null : inner(value));
}

// A member that is left out when it holds nothing.
export function optional<T>(inner: Guard<T>): Guard<T | undefined> {
  return (value) => (value === undefined ? null : inner(value));
}

// A guard defined further down (a record that holds itself: a tool result's parts are parts again).
export function later<T>(guard: () => Guard<T>): Guard<T> {
  return (value, skip) => guard()(value, skip);
}

export function array<T>(item: Guard<T>): Guard<T[]> {
  return (value) => {
    if (!Array.isArray(value)) return expected("an array");
    for (let i = 0; i < value.length; i++) {
      const problem = item(value[i]);
      if (problem !== null) return at(problem, i);
    }
    return null;
  };
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// An object of any member names, each member's value checked by one guard.
export function dictionary<T>(member: Guard<T>): Guard<{ [key: string]: T }> {
  return (value) => {
    if (!isObject(value)) return expected("an object");
    for (const key of Object.keys(value)) {
      const problem = member(value[key]);
      if (problem !== null) return at(problem, key);
    }
    return null;
  };
}

// An object whose member names are names of an enumeration, any of them present.
export function keyedBy<K extends string, T>(key: Guard<K>, member: Guard<T>): Guard<{ [k in K]?: T }> {
  return (value) => {
    if (!isObject(value)) return expected("an object");
    for (const name of Object.keys(value)) {
      const problem = key(name) ?? member(value[name]);
      if (problem !== null) return at(problem, name);
    }
    return null;
  };
}

// A record: exactly the listed members, checked in order; one whose guard takes undefined may be missing.
export function record<T>(name: string, members: { [K in keyof T]-?: Guard<T[K]> }): Guard<T> {
  const entries = Object.entries(members) as [string, Guard<unknown>][];
  const known = new Set(entries.map(([member]) => member));
  return (value, skip) => {
    if (!isObject(value)) return expected("an object");
    for (const member of Object.keys(value)) {
      if (!known.has(member) && member !== skip)
        return inRecord({ path: [], what: "not a member of the record", record: null, member: null }, name, member);
    }
    for (const [member, guard] of entries) {
      const problem = guard(Object.hasOwn(value, member) ? value[member] : undefined);
      if (problem !== null) return inRecord(problem, name, member);
    }
    return null;
  };
}

// A tagged union: the member `tag` names the variant, whose record checks the rest of the object.
export function taggedUnion<T>(name: string, tag: string, variants: { [variant: string]: Guard<unknown> }): Guard<T> {
  const byName = new Map(Object.entries(variants));
  const what = `one of ${[...byName.keys()].join(", ")}`;
  return (value) => {
    if (!isObject(value)) return expected("an object");
    const variant = byName.get(value[tag] as string);
    if (variant === undefined) return inRecord(expected(what), name, tag);
    return variant(value, tag);
  };
}
