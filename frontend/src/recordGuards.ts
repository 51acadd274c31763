// Guards of the records in types.ts: each says whether a JSON value has exactly the record's shape
// (every member present with its type, none beyond them) and, when not, where it differs. A guard of
// a record lists one guard per member of the TypeScript type, so a member renamed in types.ts fails
// to compile here, and a member renamed in the core's JSON fails the tests that read the core's
// golden files (recordGuards.test.ts).
import type {
  AppSettings,
  ApprovalPolicy,
  Budget,
  BudgetScope,
  ChainEntry,
  ComputerConfig,
  FallbackConfig,
  ProviderId,
  ProviderSettings,
  ShellConfig,
  SoftAction,
  VaultState,
} from "./types";

// Null when the value holds, else the path of the first difference and what was expected there.
export interface Guard<T> {
  (value: unknown, at?: string): string | null;
  // Only for the compiler: ties the guard to the type it checks.
  readonly checks?: T;
}

const guard =
  <T>(check: (value: unknown, at: string) => string | null): Guard<T> =>
  (value, at = "$") =>
    check(value, at);

const expected = (what: string, at: string) => `${at}: expected ${what}`;

export const string: Guard<string> = guard((value, at) =>
  typeof value === "string" ? null : expected("a string", at),
);
export const number: Guard<number> = guard((value, at) =>
  typeof value === "number" && Number.isFinite(value) ? null : expected("a number", at),
);
export const boolean: Guard<boolean> = guard((value, at) =>
  typeof value === "boolean" ? null : expected("true or false", at),
);

// One of the names of a string union; the object lists every name, so a name added to the union must
// be added here too.
export function oneOf<T extends string>(names: Record<T, true>): Guard<T> {
  const known = Object.keys(names);
  return guard((value, at) =>
    typeof value === "string" && known.includes(value) ? null : expected(`one of ${known.join(", ")}`, at),
  );
}

export function nullable<T>(inner: Guard<T>): Guard<T | null> {
  return guard((value, at) => (value === null ? null : inner(value, at)));
}

// A member that may be missing.
export function optional<T>(inner: Guard<T>): Guard<T | undefined> {
  return guard((value, at) => (value === undefined ? null : inner(value, at)));
}

export function arrayOf<T>(item: Guard<T>): Guard<T[]> {
  return guard((value, at) => {
    if (!Array.isArray(value)) return expected("an array", at);
    for (const [i, element] of value.entries()) {
      const problem = item(element, `${at}[${i}]`);
      if (problem !== null) return problem;
    }
    return null;
  });
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// An object of any member names, each member's value checked by one guard.
export function dictionaryOf<T>(member: Guard<T>): Guard<{ [name: string]: T }> {
  return guard((value, at) => {
    if (!isObject(value)) return expected("an object", at);
    for (const [name, element] of Object.entries(value)) {
      const problem = member(element, `${at}.${name}`);
      if (problem !== null) return problem;
    }
    return null;
  });
}

// A record: exactly the listed members. A member whose guard takes undefined may be missing.
export function recordOf<T>(members: { [K in keyof T]-?: Guard<T[K]> }): Guard<T> {
  const entries = Object.entries(members) as [string, Guard<unknown>][];
  return guard((value, at) => {
    if (!isObject(value)) return expected("an object", at);
    for (const name of Object.keys(value)) {
      if (!Object.hasOwn(members, name)) return `${at}.${name}: not a member of the record`;
    }
    for (const [name, member] of entries) {
      const problem = member(value[name], `${at}.${name}`);
      if (problem !== null) return problem;
    }
    return null;
  });
}

export function is<T>(check: Guard<T>, value: unknown): value is T {
  return check(value) === null;
}

// The value as the record, or an error that says where it differs.
export function decode<T>(check: Guard<T>, value: unknown): T {
  const problem = check(value);
  if (problem !== null) throw new TypeError(problem);
  return value as T;
}

export const providerId = oneOf<ProviderId>({
  openrouter: true,
  openai: true,
  anthropic: true,
  gemini: true,
  ollama: true,
});
export const vaultState = oneOf<VaultState>({ new: true, locked: true, unlocked: true });

export const chainEntry = recordOf<ChainEntry>({ provider: providerId, model: string });

export const providerSettings = recordOf<ProviderSettings>({
  enabled: boolean,
  base_url: nullable(string),
  attribution: boolean,
});

export const approvalPolicy = recordOf<ApprovalPolicy>({
  global: oneOf<ApprovalPolicy["global"]>({ ask_always: true, auto_safe: true, bypass_all: true }),
  per_tool: dictionaryOf(
    oneOf<ApprovalPolicy["per_tool"][string]>({ inherit: true, ask: true, auto: true, deny: true }),
  ),
  allowlisted_domains: arrayOf(string),
  hard_guard_enabled: boolean,
  always_allow: arrayOf(recordOf<ApprovalPolicy["always_allow"][number]>({ tool: string, key: string })),
});

export const budgetScope = oneOf<BudgetScope>({
  message: true,
  run: true,
  session: true,
  day: true,
  month: true,
  provider_limit: true,
});

export const budget = recordOf<Budget>({
  scope: budgetScope,
  provider: nullable(providerId),
  hard_usd: number,
  soft_pct: number,
  action_on_soft: oneOf<SoftAction>({ warn: true, downgrade: true, warn_and_downgrade: true }),
  enabled: boolean,
});

export const fallbackConfig = recordOf<FallbackConfig>({
  chain: arrayOf(chainEntry),
  downgrade_on_soft: boolean,
  fallback_on_error: boolean,
  openrouter_server_fallback: boolean,
  openrouter_cheapest: boolean,
  deny_data_collection: boolean,
  next_on_moderation: boolean,
});

export const computerConfig = recordOf<ComputerConfig>({
  enabled: boolean,
  step_mode: boolean,
  settle_ms: number,
  max_long_edge: number,
  jpeg_quality: number,
  png: boolean,
  monitor: number,
  confirm_each_action: boolean,
  takeover_guard: boolean,
  takeover_px: number,
  sensitive_windows: arrayOf(string),
});

export const shellConfig = recordOf<ShellConfig>({
  enabled: boolean,
  default_timeout_s: number,
  max_timeout_s: number,
  output_cap_bytes: number,
  default_cwd: nullable(string),
});

export const appSettings = recordOf<AppSettings>({
  providers: dictionaryOf(providerSettings),
  approvals: approvalPolicy,
  budgets: arrayOf(budget),
  fallback: fallbackConfig,
  workspace_roots: arrayOf(string),
  max_steps: number,
  max_tokens: number,
  computer: computerConfig,
  shell: shellConfig,
  estop_hotkey: string,
});
