// The page's event-stream parser (SseParser in frontend/src/host.ts) on single frames of 1, 8 and 16 MiB,
// cut into the 64 KiB pieces a socket hands the page, against JSON.parse of the same frame's data, which
// the page runs on every frame after the parser and which is linear. Medians of 7 rounds each. The
// parser's time per MiB must stay flat from 1 to 16 MiB (linear in the frame's size); the ratio to
// JSON.parse says what the parser adds to the page's own work.
//
//   node bench/sse_parser_bench.mjs            (from the repository root, after npm ci in frontend/)
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const root = fileURLToPath(new URL("..", import.meta.url));
const require = createRequire(`${root}frontend/package.json`);
const { build } = require("esbuild");
// host.ts with what it imports, in one module held in memory.
const {
  outputFiles: [{ text: code }],
} = await build({
  entryPoints: [`${root}frontend/src/host.ts`],
  bundle: true,
  format: "esm",
  platform: "neutral",
  write: false,
});
const { SseParser } = await import(`data:text/javascript;base64,${Buffer.from(code).toString("base64")}`);

const MIB = 1 << 20;
const PIECE = 64 * 1024;
const ROUNDS = 7;

function frameOf(bytes) {
  const text = "x".repeat(bytes);
  return { frame: `event: channel\ndata: {"channel":1,"message":"${text}"}\n\n`, data: `{"channel":1,"message":"${text}"}` };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function time(work) {
  const rounds = [];
  for (let i = 0; i < ROUNDS; ++i) {
    const start = process.hrtime.bigint();
    work();
    rounds.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return median(rounds);
}

const results = [];
for (const size of [1, 8, 16]) {
  const { frame, data } = frameOf(size * MIB);
  const pieces = [];
  for (let at = 0; at < frame.length; at += PIECE) pieces.push(frame.slice(at, at + PIECE));
  const parser = time(() => {
    const sse = new SseParser();
    let frames = 0;
    for (const piece of pieces) frames += sse.push(piece).length;
    if (frames !== 1) throw new Error(`expected one frame, got ${frames}`);
  });
  const json = time(() => JSON.parse(data));
  results.push({ size, parser, json });
  console.log(
    `${String(size).padStart(2)} MiB: parser ${parser.toFixed(1)} ms (${(parser / size).toFixed(2)} ms/MiB), ` +
      `JSON.parse ${json.toFixed(1)} ms, ratio ${(parser / json).toFixed(2)}`,
  );
}
const perMib = results.map((r) => r.parser / r.size);
console.log(`time per MiB, 16 MiB against 1 MiB: ${(perMib[2] / perMib[0]).toFixed(2)} (linear: about 1)`);
