// Page tests: the built pages in Debian's Chromium, under the host's headers, with a scripted fake host.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/pages/**/*.test.ts"],
    // Ceilings for a busy machine, not measurements: every wait is a poll on a condition.
    testTimeout: 120_000,
    hookTimeout: 120_000,
    expect: { poll: { timeout: 20_000, interval: 50 } },
    fileParallelism: false,
  },
});
