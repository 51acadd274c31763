// The page's check of a reply against its record (the guards of frontend/src/generated/records.ts, which
// frontend/src/host.ts runs on every reply, channel message and event) on replies of 1, 8 and 16 MiB,
// against JSON.parse of the same reply, which the page runs first and which is linear. Two shapes: a
// load_session reply of many small messages (every part, usage and tool call a record to check: the
// guards' worst case) and a run_watch message carrying one large screenshot (one long string). Medians
// of 7 rounds each, after half a second of rounds that are not counted (the compiler's own). The check's time per MiB must stay flat from 1 to 16 MiB (linear in the reply's
// size); the ratio to JSON.parse says what the check adds to the page's own work.
//
//   node bench/record_guards_bench.mjs            (from the repository root, after npm ci in frontend/)
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("..", import.meta.url));
const require = createRequire(`${root}frontend/package.json`);
const { build } = require("esbuild");
// The guards with what they import, in one module held in memory.
const {
  outputFiles: [{ text: code }],
} = await build({
  stdin: {
    contents:
      'export { message, runWatchMessage } from "./src/generated/records";\n' +
      'export { array } from "./src/recordCheck";\n',
    resolveDir: `${root}frontend`,
    loader: "ts",
  },
  bundle: true,
  format: "esm",
  platform: "neutral",
  write: false,
});
const guards = await import(
  `data:text/javascript;base64,${Buffer.from(code).toString("base64")}`
);

const MIB = 1 << 20;
const ROUNDS = 7;

const usage = {
  input_tokens: 1200,
  cached_input_tokens: 300,
  cache_write_5m_tokens: 0,
  cache_write_1h_tokens: 0,
  output_tokens: 80,
  reasoning_tokens: 12,
  image_count: 0,
  cost_usd: 0.0042,
  cost_source: "computed",
};

// A chat of about `bytes` bytes: a user's question, the assistant's answer with a tool call, the result.
function sessionOf(bytes) {
  const messages = [];
  let size = 2;
  for (let i = 0; size < bytes; i++) {
    const text = `Message ${i}: ${"lorem ipsum dolor sit amet ".repeat(8)}`;
    const message =
      i % 3 === 0
        ? { id: `m${i}`, role: "user", parts: [{ type: "text", text }] }
        : i % 3 === 1
          ? {
              id: `m${i}`,
              role: "assistant",
              parts: [
                { type: "text", text },
                {
                  type: "tool_call",
                  id: `c${i}`,
                  name: "fs_read",
                  args: { path: `src/file${i}.ts`, lines: [1, 40] },
                },
              ],
              model_requested: "anthropic/claude",
              model_actual: "anthropic/claude",
              provider: "openrouter",
              usage,
            }
          : {
              id: `m${i}`,
              role: "tool",
              parts: [
                {
                  type: "tool_result",
                  call_id: `c${i - 1}`,
                  name: "fs_read",
                  parts: [{ type: "text", text }],
                  is_error: false,
                },
              ],
            };
    messages.push(message);
    size += JSON.stringify(message).length + 1;
  }
  return JSON.stringify(messages);
}

function screenshotOf(bytes) {
  return JSON.stringify({
    kind: "run_event",
    run_id: "r1",
    session_id: "s1",
    event: {
      type: "tool_images",
      step: 3,
      call_id: "c1",
      tool: "computer",
      images: [
        {
          type: "image",
          mime: "image/png",
          data_b64: "A".repeat(bytes),
          width: 1920,
          height: 1080,
        },
      ],
    },
  });
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// The rounds of the first half second compile the guards fully; they are not counted.
function time(work) {
  const warm = process.hrtime.bigint() + 500_000_000n;
  do work();
  while (process.hrtime.bigint() < warm);
  const rounds = [];
  for (let i = 0; i < ROUNDS; ++i) {
    const start = process.hrtime.bigint();
    work();
    rounds.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return median(rounds);
}

const cases = [
  {
    name: "load_session, many small messages",
    make: sessionOf,
    guard: guards.array(guards.message),
  },
  {
    name: "run watch, one screenshot",
    make: screenshotOf,
    guard: guards.runWatchMessage,
  },
];
for (const { name, make, guard } of cases) {
  console.log(name);
  const results = [];
  for (const size of [1, 8, 16]) {
    const text = make(size * MIB);
    const value = JSON.parse(text);
    const check = time(() => {
      if (guard(value) !== null)
        throw new Error(`the ${name} reply does not hold`);
    });
    const parse = time(() => JSON.parse(text));
    results.push({ size, check });
    console.log(
      `  ${String(size).padStart(2)} MiB: check ${check.toFixed(2)} ms (${(check / size).toFixed(3)} ms/MiB), ` +
        `JSON.parse ${parse.toFixed(1)} ms, ratio ${(check / parse).toFixed(3)}`,
    );
  }
  const perMib = results.map((r) => r.check / r.size);
  console.log(
    `  time per MiB, 16 MiB against 1 MiB: ${(perMib[2] / perMib[0]).toFixed(2)} (linear: about 1)`,
  );
}
