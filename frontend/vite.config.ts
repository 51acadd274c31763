import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The program embeds the build output: one page, one script and one style sheet, no source maps.
// TOLVAR_FRONTEND_OUT puts the output into the build tree.
export default defineConfig({
  plugins: [react()],
  base: "./",
  build: {
    outDir: process.env.TOLVAR_FRONTEND_OUT ?? "dist",
    emptyOutDir: true,
    sourcemap: false,
    assetsInlineLimit: 0,
    // One script by design, the whole front end, read from the program's memory rather than a network.
    chunkSizeWarningLimit: 1024,
  },
  test: {
    environment: "jsdom",
    globals: true,
    restoreMocks: true,
    setupFiles: ["./src/testSetup.ts"],
    // A whole page rendered in jsdom takes seconds on a loaded machine; the CTest time-out of the run
    // is the limit that matters, so no single test races a short clock of its own.
    testTimeout: 60_000,
    // Each worker takes one test file after another in the same environment rather than a fresh one per
    // file: a worker's start (jsdom, the setup) took over a minute on a heavily loaded machine, past the
    // time vitest waits for it, and the whole run took 198 s at load 90 against 118 s this way.
    isolate: false,
  },
});
