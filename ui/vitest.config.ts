// Unit tests and benches of the pages' logic, in happy-dom.
import { defineConfig, mergeConfig } from "vitest/config";
import viteConfig from "./vite.config.ts";

export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      environment: "happy-dom",
      include: ["src/**/*.test.{ts,tsx}", "tests/*.test.ts"],
      setupFiles: ["tests/setup.ts"],
      restoreMocks: true,
      // Ceilings for a busy machine; no test measures time.
      testTimeout: 30_000,
      benchmark: { include: ["bench/**/*.bench.ts"] },
    },
  }),
);
